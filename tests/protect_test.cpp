/*
 * Checks that text sealed by protectData comes back through unprotectData with the same key, and
 * that a damaged blob or another key gives nullopt. Both work from one key file below the user's
 * data folder, which the first protectData call creates and later calls reuse. The tests run
 * against a sandboxed folder, so they can remove, replace or loosen the key file between calls and
 * then look at the results and at what is left on disk. One test uses stored bytes to pin the blob
 * format, and the last lets several first uses race for the key.
 */
#include "Platform/protect.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "SettingsSandbox.h"

namespace {

// GoogleTest builds a new fixture for each test, so each gets its own Sandbox and none sees a key
// that another one made.
class ProtectTest : public ::testing::Test {
protected:
    SettingsSandbox Sandbox;
};

TEST_F(ProtectTest, WhatIsProtectedComesBack) {
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    const std::vector<std::string> texts = {"", "secret", std::string("a\0b", 3), binary,
                                            std::string(100000, 'p')};
    for (const auto& text : texts) {
        std::optional<std::string> blob = protectData(text);
        ASSERT_TRUE(blob) << text.size();
        // The ciphertext is as long as the text; the other 32 bytes are marker, nonce and tag (4 +
        // 12 + 16). "secret" gives 6 + 32 = 38.
        EXPECT_EQ(blob->size(), text.size() + 32);
        // An empty text is found in any string, and a very short one could turn up in the
        // ciphertext by chance.
        if (text.size() >= 6) {
            EXPECT_EQ(blob->find(text), std::string::npos);
        }
        EXPECT_EQ(unprotectData(*blob), text);
    }
}

TEST_F(ProtectTest, EveryBlobHasAFreshNonce) {
    std::optional<std::string> first = protectData("same");
    std::optional<std::string> second = protectData("same");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // Bytes 4 to 15 are the nonce, right after the marker.
    EXPECT_NE(first->substr(4, 12), second->substr(4, 12));
    EXPECT_EQ(unprotectData(*first), "same");
    EXPECT_EQ(unprotectData(*second), "same");
}

TEST_F(ProtectTest, TheKeyIsMadeOnFirstUseForTheUserOnly) {
    EXPECT_FALSE(std::filesystem::exists(Sandbox.keyFile()));
    ASSERT_TRUE(protectData("x"));
    EXPECT_EQ(protectKeyPath(), Sandbox.keyFile());
    EXPECT_EQ(fileMode(Sandbox.keyFile()), 0600u);
    EXPECT_EQ(fileMode(Sandbox.keyFile().parent_path()), 0700u);
    EXPECT_EQ(fileMode(Sandbox.root() / "data"), 0700u);
    EXPECT_EQ(std::filesystem::file_size(Sandbox.keyFile()), 32u);

    // Later uses keep the key: old blobs still open.
    std::string key = readFileBytes(Sandbox.keyFile());
    std::optional<std::string> blob = protectData("y");
    ASSERT_TRUE(blob);
    EXPECT_EQ(readFileBytes(Sandbox.keyFile()), key);
    // The key is the folder's only entry, so making it left no temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Sandbox.keyFile().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(ProtectTest, ABlobFromAnotherKeyDoesNotOpen) {
    std::optional<std::string> blob = protectData("password");
    ASSERT_TRUE(blob);
    TempDir otherUser;
    ScopedEnv otherData("XDG_DATA_HOME", otherUser.path().string());
    // Makes a key in the other folder, so the failure below comes from a wrong key and not from a
    // missing one.
    ASSERT_TRUE(protectData("theirs"));
    EXPECT_EQ(unprotectData(*blob), std::nullopt);
}

TEST_F(ProtectTest, AnyChangedByteMakesTheBlobUnusable) {
    std::optional<std::string> blob = protectData("password");
    ASSERT_TRUE(blob);
    // Flips one bit at each position in turn; for this 8-byte text that is 40 damaged blobs.
    for (size_t at = 0; at < blob->size(); ++at) {
        std::string damaged = *blob;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        EXPECT_EQ(unprotectData(damaged), std::nullopt) << "byte " << at;
    }
    // Lengths are checked too: one byte short, one byte too many, 31 bytes (one less than the blob
    // of an empty text) and nothing at all.
    EXPECT_EQ(unprotectData(blob->substr(0, blob->size() - 1)), std::nullopt);
    EXPECT_EQ(unprotectData(*blob + '\0'), std::nullopt);
    EXPECT_EQ(unprotectData(blob->substr(0, 31)), std::nullopt);
    EXPECT_EQ(unprotectData(""), std::nullopt);
}

TEST_F(ProtectTest, UnprotectingWithoutAKeyMakesNone) {
    std::string blob = std::string("ZXP\x01", 4) + std::string(40, '\0');
    EXPECT_EQ(unprotectData(blob), std::nullopt);
    // A new key could not open an existing blob, so a failed read must not create even the folder.
    EXPECT_FALSE(std::filesystem::exists(Sandbox.root() / "data"));
}

TEST_F(ProtectTest, AnUnusableKeyFileIsLeftAlone) {
    // Nine bytes where a key has 32. The file must survive the failure, since overwriting it would
    // destroy whatever it held.
    const std::string shortKey = "too short";
    writeFileBytes(Sandbox.keyFile(), shortKey);
    EXPECT_EQ(protectData("x"), std::nullopt);
    EXPECT_EQ(readFileBytes(Sandbox.keyFile()), shortKey);

    std::filesystem::remove(Sandbox.keyFile());
    // create_directory makes one level only and relies on the parent folder that the step above
    // left in place.
    std::filesystem::create_directory(Sandbox.keyFile());
    EXPECT_EQ(protectData("x"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(Sandbox.keyFile()));
}

TEST_F(ProtectTest, AKeyFileReadableByOthersIsMadePrivateBeforeUse) {
    ASSERT_TRUE(protectData("first"));
    std::filesystem::permissions(Sandbox.keyFile(), std::filesystem::perms(0644));
    std::optional<std::string> blob = protectData("second");
    ASSERT_TRUE(blob);
    EXPECT_EQ(fileMode(Sandbox.keyFile()), 0600u);

    // The same repair on the reading path: unprotectData must also tighten the mode, and still
    // open the blob.
    std::filesystem::permissions(Sandbox.keyFile(), std::filesystem::perms(0604));
    EXPECT_EQ(unprotectData(*blob), "second");
    EXPECT_EQ(fileMode(Sandbox.keyFile()), 0600u);
}

TEST_F(ProtectTest, AKeyThatCannotBeHadSaysWhy) {
    // A file where the data folder should be: no folder can be made below it, not even by root.
    writeFileBytes(Sandbox.root() / "data", "not a folder");
    std::string why;
    EXPECT_EQ(protectData("x", &why), std::nullopt);
    EXPECT_NE(why.find("per-user key folder " + (Sandbox.root() / "data/Vantry").string()), std::string::npos)
        << why;
    EXPECT_NE(why.find(std::strerror(ENOTDIR)), std::string::npos) << why;

    // The file in the way has to go first, or the key file could not be written below that path.
    std::filesystem::remove(Sandbox.root() / "data");
    writeFileBytes(Sandbox.keyFile(), "too short");
    EXPECT_EQ(protectData("x", &why), std::nullopt);
    EXPECT_NE(why.find(Sandbox.keyFile().string()), std::string::npos) << why;
}

// A key file and a password that an earlier build protected with it. Saved passwords must
// open after an update, so the format is pinned by these bytes, not by a round trip.
TEST_F(ProtectTest, APasswordProtectedByAnEarlierBuildStillOpens) {
    const std::filesystem::path data = ZENTRIX_TEST_DATA_DIR;
    writeFileBytes(Sandbox.keyFile(), readFileBytes(data / "protect.key"));
    std::filesystem::permissions(Sandbox.keyFile(), std::filesystem::perms(0600));
    const std::string blob = readFileBytes(data / "password.blob");
    // 4 + 12 + 21 + 16 = 53; the password has 20 characters but 21 bytes, because \xC3\xB6 is one
    // letter in UTF-8.
    ASSERT_EQ(blob.size(), 53u);
    EXPECT_EQ(unprotectData(blob), "Known pass w\xC3\xB6rd 2026");

    // Marker (4 bytes), nonce (12), ciphertext (21), tag (16).
    const std::vector<std::pair<const char*, size_t>> changes = {
        {"marker", 0},      {"marker", 3},      {"nonce", 4}, {"nonce", 15},
        {"ciphertext", 16}, {"ciphertext", 36}, {"tag", 37},  {"tag", 52},
    };
    for (const auto& [part, at] : changes) {
        std::string changed = blob;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_EQ(unprotectData(changed), std::nullopt) << part << " byte " << at;
    }
}

TEST_F(ProtectTest, FirstUsesAtOnceAgreeOnOneKey) {
    constexpr int kCopies = 6;
    std::vector<std::function<int()>> copies;
    for (int copy = 0; copy < kCopies; ++copy) {
        // Each copy reports only a number; its blob goes through a file of its own, to be opened
        // after all have finished.
        copies.emplace_back([this, copy] {
            std::optional<std::string> blob = protectData("copy " + std::to_string(copy));
            if (!blob)
                return 1;
            writeFileBytes(Sandbox.root() / ("blob" + std::to_string(copy)), *blob);
            return 0;
        });
    }
    ASSERT_EQ(runTogether(copies), std::vector<int>(kCopies, 0));
    for (int copy = 0; copy < kCopies; ++copy) {
        // Opens every blob with the one key that stayed on disk. A copy that had sealed its text
        // with a key of its own, later discarded, would fail here.
        EXPECT_EQ(unprotectData(readFileBytes(Sandbox.root() / ("blob" + std::to_string(copy)))),
                  "copy " + std::to_string(copy));
    }
    // The losers' temporary files are gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Sandbox.keyFile().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

} // namespace
