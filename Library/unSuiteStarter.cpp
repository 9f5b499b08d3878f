/*
 * Supplies a ready-made suite text that sends one message, waits for its delivery report, confirms
 * the download and checks that the report is gone, with each step relying on the one before it.
 */
#include "Library/unSuiteStarter.h"

const std::string& starterSuite() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // good. The raw string leaves quotes and ${message_id} as written.
    static const std::string text =
        R"(# The road of one message: it is accepted, its delivery report arrives, the download is confirmed,
# and a confirmed report is gone from the next download.
suite: road
tags: [smoke, road]
steps:
  - name: a message in hash mode is accepted
    post-message: { auth: hash }
    expect:
      - status: 200
      - time: "< 10s"
      - { xpath: /receipt/@status, equals: accepted }
      - { xpath: /receipt/@message-id, equals: "${message_id}" }
      - { xpath: /receipt/*, absent: true }
  - name: its delivery report arrives within a minute
    download: {}
    until: { every: 2s, within: 60s, xpath: "//report[@message-id='${message_id}']" }
    expect:
      - { xpath: "//report[@message-id='${message_id}']/@status", equals: delivered }
      - { xpath: "//report[@message-id='${message_id}']", count: 1 }
  - name: the download is confirmed
    confirm: {}
    expect:
      - { xpath: /confirmation/@status, equals: confirmed }
  - name: a confirmed report is gone from the next download
    download: {}
    expect:
      - { xpath: "//report[@message-id='${message_id}']", absent: true }
)";
    return text;
}
