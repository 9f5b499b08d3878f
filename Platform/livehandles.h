#pragma once

// The handles a module has given out and not yet taken back. A handle is the address of the
// object behind it; looking it up here first lets a stale or foreign handle fail cleanly
// instead of being followed.

#include <memory>
#include <mutex>
#include <unordered_set>

/// The live objects of type `T`, owned by the set while handed out. Safe from any thread.
template <typename T> class LiveHandles final {
public:
    /// Takes the object and gives its address out as the handle.
    T* add(std::unique_ptr<T> object) {
        std::lock_guard lock(Mutex);
        Live.insert(object.get());
        return object.release();
    }

    /// The object behind `handle` while it is live; null otherwise.
    [[nodiscard]] T* find(const void* handle) const {
        std::lock_guard lock(Mutex);
        return Live.contains(handle) ? static_cast<T*>(const_cast<void*>(handle)) : nullptr;
    }

    /// Takes the object behind `handle` back; null when the handle is not live.
    [[nodiscard]] std::unique_ptr<T> remove(const void* handle) {
        std::lock_guard lock(Mutex);
        if (Live.erase(handle) == 0)
            return nullptr;
        return std::unique_ptr<T>(static_cast<T*>(const_cast<void*>(handle)));
    }

    /// Calls `visit` with every live object, the set locked meanwhile.
    template <typename Visit> void forEach(Visit&& visit) const {
        std::lock_guard lock(Mutex);
        for (const void* handle : Live)
            visit(static_cast<T*>(const_cast<void*>(handle)));
    }

private:
    mutable std::mutex Mutex;
    std::unordered_set<const void*> Live;
};
