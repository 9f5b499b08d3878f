#include "Platform/protect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SettingsSandbox.h"

namespace {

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
        EXPECT_EQ(blob->size(), text.size() + 32);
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
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Sandbox.keyFile().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(ProtectTest, ABlobFromAnotherKeyDoesNotOpen) {
    std::optional<std::string> blob = protectData("password");
    ASSERT_TRUE(blob);
    TempDir otherUser;
    ScopedEnv otherData("XDG_DATA_HOME", otherUser.path().string());
    ASSERT_TRUE(protectData("theirs"));
    EXPECT_EQ(unprotectData(*blob), std::nullopt);
}

TEST_F(ProtectTest, AnyChangedByteMakesTheBlobUnusable) {
    std::optional<std::string> blob = protectData("password");
    ASSERT_TRUE(blob);
    for (size_t at = 0; at < blob->size(); ++at) {
        std::string damaged = *blob;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        EXPECT_EQ(unprotectData(damaged), std::nullopt) << "byte " << at;
    }
    EXPECT_EQ(unprotectData(blob->substr(0, blob->size() - 1)), std::nullopt);
    EXPECT_EQ(unprotectData(*blob + '\0'), std::nullopt);
    EXPECT_EQ(unprotectData(blob->substr(0, 31)), std::nullopt);
    EXPECT_EQ(unprotectData(""), std::nullopt);
}

TEST_F(ProtectTest, UnprotectingWithoutAKeyMakesNone) {
    std::string blob = std::string("ZXP\x01", 4) + std::string(40, '\0');
    EXPECT_EQ(unprotectData(blob), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(Sandbox.root() / "data"));
}

TEST_F(ProtectTest, AnUnusableKeyFileIsLeftAlone) {
    const std::string shortKey = "too short";
    writeFileBytes(Sandbox.keyFile(), shortKey);
    EXPECT_EQ(protectData("x"), std::nullopt);
    EXPECT_EQ(readFileBytes(Sandbox.keyFile()), shortKey);

    std::filesystem::remove(Sandbox.keyFile());
    std::filesystem::create_directory(Sandbox.keyFile());
    EXPECT_EQ(protectData("x"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(Sandbox.keyFile()));
}

TEST_F(ProtectTest, FirstUsesAtOnceAgreeOnOneKey) {
    constexpr int kCopies = 6;
    std::vector<std::function<int()>> copies;
    for (int copy = 0; copy < kCopies; ++copy) {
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
        EXPECT_EQ(unprotectData(readFileBytes(Sandbox.root() / ("blob" + std::to_string(copy)))),
                  "copy " + std::to_string(copy));
    }
    // The losers' temporary files are gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Sandbox.keyFile().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

} // namespace
