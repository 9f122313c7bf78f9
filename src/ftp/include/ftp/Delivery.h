#pragma once
// The atomic upload behind Client::DeliverFile: the data goes to a partial name, its size is
// checked, and only then is it renamed to its final name; a cut partial file is resumed by
// the next attempt of the same unchanged file. What the session learnt about the server
// (no renames, no sizes) and the partial files still to delete live here. The chunked
// sending and the last error's text belong to the caller (DeliveryHost). Blocks for the
// network; one thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ftp/Result.h"

namespace ftp {

class LocalReader;
class Session;
class Transfer;

// What became of a delivery.
enum class DeliveryResult {
    Delivered,      // on the server, whole, under its final name
    Transient,      // failed for a reason that says nothing about the file: the connection,
                    // a timeout, a 4xx reply, a size that did not match, a local read error
    Refused,        // the server refused the file itself (5xx but 530 to STOR or the
                    // rename), or the remote name cannot be sent at all
    LocalChanged,   // the local file changed while it was sent: nothing final was written
    LocalUnusable,  // the local file cannot be sent: missing, not a regular file
};

// What a delivery borrows from its caller.
struct DeliveryHost {
    // Sends IN from byte DONE on through TRANSFER (started at DONE) and finishes it,
    // reporting a failure under the name of the step that failed.
    std::function<Result(LocalReader& in, Transfer& transfer, int64_t done)> send;
    // Makes a failed RESULT of OPERATION the last error.
    std::function<void(const Result& result, const std::string& operation)> report;
    // Makes TEXT the last error.
    std::function<void(std::string text)> fail;
    // Seconds since 1970, for the listings.
    std::function<int64_t()> nowSeconds;
};

class Delivery {
  public:
    Delivery(Session& session, DeliveryHost host) : session_(session), host_(std::move(host)) {}

    // Sends LOCAL (binary or ASCII type) to REMOTE; see Client::DeliverFile. Names are
    // taken as they are (the caller trims them).
    DeliveryResult deliver(const std::string& local, const std::string& remote, bool binary);
    // Forgets what the last session learnt about the server (a new login).
    void forgetServer() { noRename_ = sizeUnreadable_ = false; }
    // See Client::ExpectPartial, Client::DiscardPartial, Client::LastResumeOffset.
    void expectPartial(const std::string& remote, int64_t localSize, int64_t localModifiedNs);
    void discardPartial(const std::string& remote);
    int64_t lastResumeOffset() const noexcept { return lastResumeOffset_; }
    // See Client::PartialName.
    static std::string partialName(const std::string& remote);

  private:
    // The offset at which a cut partial file of IN may be resumed; 0: from the start.
    // ALREADYDONE is set when the cut came after a rename that went through.
    int64_t resumeOffset(const LocalReader& in, const std::string& partial,
                         const std::string& remote, bool& alreadyDone);
    // What a failure after the STOR leaves: the partial file kept for a resume when the
    // connection broke and the server can resume, else deleted.
    DeliveryResult failedAfterStart(const Result& result, bool fileStep, const LocalReader& in,
                                    const std::string& remote);
    // STOR of IN to NAME, resumed at OFFSET (0: from the start; lastResumeOffset_ tells
    // where it did start). STARTED tells whether the server took the STOR, so a file of
    // that name may now exist there. Throws std::runtime_error when IN cannot be read.
    Result store(LocalReader& in, const std::string& name, int64_t offset, bool& started);
    // Starts TRANSFER of the rest of IN from OFFSET to NAME, its size check asked right
    // behind its data.
    Result startUpload(Transfer& transfer, const LocalReader& in, const std::string& name,
                       int64_t offset);
    // The size of NAME on the server into SIZE: by SIZE where the server has it, else by
    // MLST, else from a listing of its folder; kAbsent when it is not there, kUnknown
    // when the server cannot tell. Fails only for the connection.
    Result remoteSize(const std::string& name, int64_t& size);
    // NAME's size on the server against SIZE; Success when it matches, in ASCII type, or
    // when the server cannot tell (said once per session).
    Result checkSize(const std::string& name, int64_t size);
    DeliveryResult deliverDirectly(LocalReader& in, const std::string& local,
                                   const std::string& remote);
    DeliveryResult renamed(LocalReader& in, const std::string& local, const std::string& partial,
                           const std::string& remote);
    // How a failed RESULT counts; FILESTEP: it answered STOR or the rename.
    static DeliveryResult classify(const Result& result, bool fileStep);
    // Deletes NAME, a file this object wrote and gave up; while the connection is down,
    // before the next delivery instead.
    void deleteOwnFile(const std::string& name);
    // Deletes the files that could not be deleted when they were given up.
    void deleteStalePartials();

    Session& session_;
    DeliveryHost host_;
    bool binary_ = false;  // the type of the delivery under way
    bool canResume_ = false;

    // The partial file a cut left, kept for a resume by the next attempt of the same local
    // file as it was then (size and modification time).
    struct CutPartial {
        std::string name;
        int64_t localSize = 0, localModifiedNs = 0;
        bool renaming = false;  // the cut came during the rename: it may have been done
    } cutPartial_;
    std::vector<std::string> stalePartials_;  // to delete once the connection is back
    int64_t lastResumeOffset_ = 0;
    // What this session found about the server (until the next login).
    bool noRename_ = false;        // it will not rename: files go to their final names
    bool sizeUnreadable_ = false;  // it gives no size of a file (said once)
};

}  // namespace ftp
