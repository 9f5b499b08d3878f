#pragma once

// Owning pointers for objects of C libraries: one line per type, freed with the library's
// own call on every path.

#include <memory>

/// A deleter that hands the pointer to `Free`; its result, if any, is of no use there.
template <auto Free> struct FreeWith {
    template <typename T> void operator()(T* object) const { (void)Free(object); }
};

/// `std::unique_ptr` to a `T` that `Free` releases.
template <typename T, auto Free> using OwnedPtr = std::unique_ptr<T, FreeWith<Free>>;
