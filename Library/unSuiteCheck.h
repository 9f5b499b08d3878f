#pragma once

#include <vector>

#include "Library/unSuite.h"
#include "Library/unSuiteRunner.h"
#include "Platform/historystore.h"

// Checking a suite's expectations again against the exchanges a kept run recorded, sending
// nothing: for editing expectations against a real answer without touching the gateway.

/// Judges every step of `suite` by the exchanges of one run, in the order the history holds
/// them (oldest first; entries of other suites are passed over). A step takes the exchanges
/// of its row and name that follow the previous step's, and is judged by the last of them
/// (until's expectations first, then its own, then its captures), with the message id and
/// session the exchange recorded. A step with no exchange is an error that says so; a wait
/// step holds.
[[nodiscard]] TSuiteResult checkSuiteRun(const TSuite& suite, const TSuiteProfile& profile,
                                         const std::vector<THistoryRecord>& exchanges);

/// The answer that `record` recorded, as the transport gave it to the runner.
[[nodiscard]] TSuiteAnswer answerOfRecord(const THistoryRecord& record);
