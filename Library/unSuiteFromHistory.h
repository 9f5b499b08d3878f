#pragma once

#include <string>
#include <vector>

#include "Platform/historystore.h"

// A suite written from exchanges kept in the history, to replay them with their checks.

/// The addresses of the profile the suite is made for: an exchange with one of them becomes
/// that address's built-in step.
struct TSuiteAddresses {
    std::string sendingUrl;
    std::string receivingUrl;
    std::string confirmUrl;
};

/// A suite file named `name` with one step per record, in the order given: post-message for a
/// message posted to the Sending URL, download and confirm for the Receiving and Confirm URLs,
/// request otherwise. Each step expects what happened: its status and, for an XML answer, its
/// root element and the root's status and count attributes. A message id or session id that a
/// later exchange uses again is written there as ${message_id} or ${session}. No password goes
/// in: the history holds none, Authorization lines are left out, and the auth value is
/// composed again when the suite runs.
[[nodiscard]] std::string suiteFromHistory(const std::vector<THistoryRecord>& records,
                                           const TSuiteAddresses& addresses, const std::string& name);
