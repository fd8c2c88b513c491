/*
 * Exercises SessionStore against an in-memory keyring and a real temporary directory, checking
 * where a session lands, how it moves between the two and what is left behind. Each test builds
 * its own StoreFixture and may flip keyring_up between calls to make the keyring fail or answer.
 * Results are checked from both sides: through get and set, and by looking straight at the keyring
 * map and the file.
 */
#include "signin/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/test_support.h"
#include "signin/session_store_test_support.h"

namespace tavlo {
namespace {

using testing::FakeKeyring;
using testing::TempDir;

constexpr const char* kKey = "tavlo.auth.session";

struct StoreFixture {
    // Member order matters: file is built from dir, and store holds pointers to keyring_up and
    // keyring, so it is declared last and destroyed first.
    TempDir dir{"tavlo-session"};
    bool keyring_up = true;
    std::map<std::string, std::string> keyring;
    std::filesystem::path file = dir / "data" / "tavlo" / "session.json";
    SessionStore store{std::make_unique<FakeKeyring>(&keyring_up, &keyring), file};
};

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type bits: 0100600 becomes 0600.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(SessionStore, RefusesKeysOtherThanTheSignInLibrarys) {
    StoreFixture f;
    // Near misses on both sides of a valid key, a prefix and an extension, show that the match
    // must be exact, down to a trailing newline.
    for (const char* key :
         {"", "tavlo.auth", "tavlo.auth.session.x", "other", "tavlo.auth.session-user\n"}) {
        auto read = f.store.get(key);
        ASSERT_FALSE(read) << key;
        EXPECT_NE(read.error().find("Refused session storage key"), std::string::npos);
        EXPECT_FALSE(f.store.set(key, std::string("v"))) << key;
    }
    EXPECT_TRUE(f.keyring.empty());
    EXPECT_FALSE(std::filesystem::exists(f.file));
    for (const char* key :
         {"tavlo.auth.session", "tavlo.auth.session-user", "tavlo.auth.session-code-verifier"}) {
        // Tests only that the key is accepted: nothing is stored yet, so the result is a success
        // holding an empty value.
        EXPECT_TRUE(f.store.get(key)) << key;
    }
}

TEST(SessionStore, KeepsTheSessionInTheKeyringWhenOneAnswers) {
    StoreFixture f;
    ASSERT_EQ(f.store.set(kKey, std::string("{\"refresh_token\":\"r\"}")).value(),
              SessionStorage::Keyring);
    EXPECT_EQ(f.keyring.at(kKey), "{\"refresh_token\":\"r\"}");
    EXPECT_FALSE(std::filesystem::exists(f.file));
    auto read = f.store.get(kKey).value();
    EXPECT_EQ(read.value, "{\"refresh_token\":\"r\"}");
    EXPECT_EQ(read.storage, SessionStorage::Keyring);
    ASSERT_TRUE(f.store.set(kKey, std::nullopt));
    // The first value() unwraps the expected, the second is the optional inside it, so a removed
    // item reads as absent and not as an error.
    EXPECT_FALSE(f.store.get(kKey).value().value);
}

TEST(SessionStore, FallsBackToAPrivateFileWithoutAKeyring) {
    StoreFixture f;
    f.keyring_up = false;
    ASSERT_EQ(f.store.set(kKey, std::string("secret")).value(), SessionStorage::File);
    ASSERT_EQ(f.store.set("tavlo.auth.session-user", std::string("user")).value(),
              SessionStorage::File);
    EXPECT_EQ(mode_of(f.file), 0600u);
    EXPECT_EQ(mode_of(f.file.parent_path()), 0700u);
    auto read = f.store.get(kKey).value();
    EXPECT_EQ(read.value, "secret");
    EXPECT_EQ(read.storage, SessionStorage::File);
    // Written whole: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.file.parent_path()), {}), 1);

    // Removing one of two items must keep the file for the other; only removing the last one
    // deletes it.
    ASSERT_TRUE(f.store.set(kKey, std::nullopt));
    EXPECT_FALSE(f.store.get(kKey).value().value);
    EXPECT_EQ(f.store.get("tavlo.auth.session-user").value().value, "user");
    ASSERT_TRUE(f.store.set("tavlo.auth.session-user", std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(f.file)) << "an empty store leaves no file behind";
}

TEST(SessionStore, MovesAFileCopyIntoTheKeyringOnceOneAnswers) {
    StoreFixture f;
    f.keyring_up = false;
    ASSERT_TRUE(f.store.set(kKey, std::string("secret")));
    f.keyring_up = true;
    // The read itself does the move: the item is only in the file until this get.
    auto read = f.store.get(kKey).value();
    EXPECT_EQ(read.value, "secret");
    EXPECT_EQ(read.storage, SessionStorage::Keyring);
    EXPECT_EQ(f.keyring.at(kKey), "secret");
    EXPECT_FALSE(std::filesystem::exists(f.file));
}

TEST(SessionStore, SignOutRemovesTheItemFromEveryStore) {
    StoreFixture f;
    f.keyring_up = false;
    ASSERT_TRUE(f.store.set(kKey, std::string("old")));
    f.keyring_up = true;
    // Seeds the map directly so the stores disagree, "old" in the file and "new" in the keyring.
    // Clearing the keyring alone would leave "old" for a later get to bring back.
    f.keyring[kKey] = "new";
    ASSERT_TRUE(f.store.set(kKey, std::nullopt));
    EXPECT_TRUE(f.keyring.empty());
    EXPECT_FALSE(std::filesystem::exists(f.file));
    EXPECT_FALSE(f.store.get(kKey).value().value);
}

TEST(SessionStore, ADamagedFileMeansNoSessionAndIsReplacedWhole) {
    StoreFixture f;
    f.keyring_up = false;
    // The JSON stops before the value, so it cannot be parsed.
    testing::write_file(f.file, "{\"tavlo.auth.session\": ");
    EXPECT_FALSE(f.store.get(kKey).value().value);
    ASSERT_TRUE(f.store.set(kKey, std::string("fresh")));
    EXPECT_EQ(f.store.get(kKey).value().value, "fresh");
}

TEST(SessionStore, NeverWritesThroughALinkAtTheFilesName) {
    StoreFixture f;
    f.keyring_up = false;
    const auto elsewhere = f.dir / "elsewhere.txt";
    testing::write_file(elsewhere, "producer's file");
    std::filesystem::create_directories(f.file.parent_path());
    std::filesystem::create_symlink(elsewhere, f.file);
    // The link sits at the store's own path, so the write must fail and leave the target's text as
    // it was.
    auto stored = f.store.set(kKey, std::string("secret"));
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("session.json"), std::string::npos) << stored.error();
    EXPECT_EQ(testing::read_file(elsewhere), "producer's file");
}

}  // namespace
}  // namespace tavlo
