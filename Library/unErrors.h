#pragma once

#include <stdexcept>
#include <string>
#include <utility>

// The few errors that end a user action and reach the error box. Network and HTTP
// failures never come here: the client turns them into report texts.

/// A text that should have been a whole number (a port, a Content-Length value).
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A failing operation on a plain file; carries the errno of the failure.
class EInOutError : public std::runtime_error {
public:
    EInOutError(const std::string& message, int errorCode)
        : std::runtime_error(message), ErrorCode(errorCode) {}
    int ErrorCode;
};

/// A settings value of the wrong type, or a settings write that failed.
class ERegistryException : public std::runtime_error {
public:
    explicit ERegistryException(const std::string& message, std::string reason = {})
        : std::runtime_error(message), Reason(std::move(reason)) {}
    /// Why, in words, when it is known ("the settings store ... is locked by another program").
    std::string Reason;
};

/// Stored settings that are there but cannot be read now (another program holds the store,
/// the store is damaged).
class ERegistryUnreadable : public ERegistryException {
public:
    using ERegistryException::ERegistryException;
};

/// A stored password whose per-user key is missing or another one: the rest of the store reads.
class ERegistryUndecryptable final : public ERegistryUnreadable {
public:
    using ERegistryUnreadable::ERegistryUnreadable;
};
