#pragma once
// The FTP layer's handles: every handle given out names an object owned here. A handle is
// an index and a generation, so a closed handle is never mistaken for a newer object.
// Objects form a tree (session > connection > remote file or search) so that closing a
// parent can close its children. One thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "ftp/FtpControl.h"
#include "ftp/FtpLayer.h"

namespace inet {

enum class Kind { Session, Connection, File, Find };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    uintptr_t parent = 0;
    std::vector<uintptr_t> children;
};

struct SessionObject : Object {
    SessionObject() : Object(Kind::Session) {}
};

struct ConnectionObject : Object {
    ConnectionObject() : Object(Kind::Connection) {}
    FtpControl control;
    uintptr_t openFile = 0;  // the remote file in transfer; other commands wait for it
};

struct FileObject : Object {
    FileObject() : Object(Kind::File) {}
    ConnectionObject* connection = nullptr;  // the parent, alive while this is
    net::Socket data;
    bool writing = false;
    bool completed = false;  // the final reply has been read
    bool failed = false;     // the transfer broke; only an abort is left
    bool atEnd = false;      // a download saw the end of the data
};

struct FindObject : Object {
    FindObject() : Object(Kind::Find) {}
    std::vector<FindRecord> records;
    size_t next = 0;
};

class HandleTable {
  public:
    // Takes OBJECT, links it under PARENT (0 for none) and returns its handle.
    uintptr_t Add(std::unique_ptr<Object> object, uintptr_t parent);
    // The live object of HANDLE when it is of KIND; nullptr otherwise. Never blocks.
    Object* Get(uintptr_t handle) const;
    template <typename T>
    T* Get(uintptr_t handle, Kind kind) const {
        Object* o = Get(handle);
        return o && o->kind == kind ? static_cast<T*>(o) : nullptr;
    }
    // Unlinks HANDLE from its parent and destroys its object (children must be gone).
    void Remove(uintptr_t handle);

  private:
    struct Slot {
        uint32_t generation = 0;
        std::unique_ptr<Object> object;
    };
    std::vector<Slot> mSlots;
    std::vector<uint32_t> mFree;
};

HandleTable& Handles();

inline HINTERNET ToHandle(uintptr_t h) { return reinterpret_cast<HINTERNET>(h); }
inline uintptr_t FromHandle(HINTERNET h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace inet
