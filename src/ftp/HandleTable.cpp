#include "ftp/HandleTable.h"

#include <algorithm>

namespace inet {

uintptr_t HandleTable::Add(std::unique_ptr<Object> object, uintptr_t parent) {
    uint32_t index;
    if (!mFree.empty()) {
        index = mFree.back();
        mFree.pop_back();
    } else {
        index = static_cast<uint32_t>(mSlots.size());
        mSlots.emplace_back();
    }
    Slot& slot = mSlots[index];
    ++slot.generation;
    object->parent = parent;
    slot.object = std::move(object);
    const uintptr_t handle = (static_cast<uintptr_t>(slot.generation) << 32) | (index + 1u);
    if (Object* p = Get(parent)) p->children.push_back(handle);
    return handle;
}

Object* HandleTable::Get(uintptr_t handle) const {
    const uint32_t index = static_cast<uint32_t>(handle & 0xffffffffu);
    const uint32_t generation = static_cast<uint32_t>(handle >> 32);
    if (index == 0 || index > mSlots.size()) return nullptr;
    const Slot& slot = mSlots[index - 1];
    return slot.generation == generation ? slot.object.get() : nullptr;
}

void HandleTable::Remove(uintptr_t handle) {
    Object* o = Get(handle);
    if (!o) return;
    if (Object* p = Get(o->parent)) {
        auto& c = p->children;
        c.erase(std::remove(c.begin(), c.end(), handle), c.end());
    }
    const uint32_t index = static_cast<uint32_t>(handle & 0xffffffffu) - 1;
    mSlots[index].object.reset();
    mFree.push_back(index);
}

HandleTable& Handles() {
    static HandleTable table;
    return table;
}

}  // namespace inet
