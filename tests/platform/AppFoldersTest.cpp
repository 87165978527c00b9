// Where the program keeps its temporary files: the folder "orvantix-host" inside TMPDIR, or inside /tmp.
#include "platform/AppFolders.h"
#include "support/HostProcess.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orvantix::test;

namespace
{
// Sets TMPDIR for one test (null unsets it) and puts back what was there.
struct ScopedTmpDir
{
    // Sets or unsets the variable for the whole process, so anything that reads TMPDIR sees the
    // new value until the destructor runs.
    explicit ScopedTmpDir (const char* value)
    {
        // The old value is copied into a string before the change, because setenv and unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* old = std::getenv ("TMPDIR"))
            previous = old, hadPrevious = true;
        if (value != nullptr)
            ::setenv ("TMPDIR", value, 1);
        else
            ::unsetenv ("TMPDIR");
    }
    ~ScopedTmpDir()
    {
        if (hadPrevious)
            ::setenv ("TMPDIR", previous.c_str(), 1);
        else
            ::unsetenv ("TMPDIR");
    }
    std::string previous;
    // Tells a TMPDIR that was unset from one set to an empty string; previous is empty in both
    // cases.
    bool hadPrevious = false;
};
} // namespace

TEST (AppFolders, TheTemporaryFolderIsOrvantixHostInsideTmpdirOrTmp)
{
    struct Case { const char* tmpdir; const char* folder; const char* parent; };
    // A trailing slash makes no difference to the result. An unset, empty or relative TMPDIR falls
    // back to /tmp.
    const Case cases[] = {
        { "/var/run/user-tmp", "/var/run/user-tmp/orvantix-host", "/var/run/user-tmp" },
        { "/var/run/user-tmp/", "/var/run/user-tmp/orvantix-host", "/var/run/user-tmp" },
        { nullptr, "/tmp/orvantix-host", "/tmp" },
        { "", "/tmp/orvantix-host", "/tmp" },
        { "relative/tmp", "/tmp/orvantix-host", "/tmp" },
    };
    for (const auto& c : cases)
    {
        // Lives for one pass of the loop, so each case is undone before the next is set.
        ScopedTmpDir tmpdir (c.tmpdir);
        SCOPED_TRACE (c.tmpdir != nullptr ? c.tmpdir : "(unset)");
        EXPECT_EQ (orvantix::platform::applicationTempFolder().getFullPathName(), juce::String (c.folder));
        EXPECT_EQ (orvantix::platform::applicationTempParentFolder().getFullPathName(), juce::String (c.parent));
    }
}

// Puts three things in turn at the same path: nothing, a link, then a plain file. Each must be
// removed before the next can take the name.
TEST (AppFolders, AMissingFolderIsMadeForThisUserAndALinkIsRefused)
{
    TempFolder tmp;
    // The parent is missing too, so two levels have to be created.
    const auto missingParent = tmp.dir.getChildFile ("not-yet");
    ScopedTmpDir tmpdir (missingParent.getFullPathName().toRawUTF8());
    const auto folder = orvantix::platform::applicationTempFolder();

    ASSERT_TRUE (orvantix::platform::ensureApplicationTempFolder());
    struct stat info {};
    // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
    ASSERT_EQ (::lstat (folder.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISDIR (info.st_mode));
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_TRUE (orvantix::platform::ensureApplicationTempFolder()); // already there

    ASSERT_TRUE (folder.deleteRecursively());
    TempFolder elsewhere;
    // The link leads to a real folder, so a check that followed it would wrongly succeed.
    ASSERT_TRUE (elsewhere.dir.createSymbolicLink (folder, true));
    EXPECT_FALSE (orvantix::platform::ensureApplicationTempFolder());
    folder.deleteFile();

    ASSERT_TRUE (folder.replaceWithText ("a file, not a folder"));
    EXPECT_FALSE (orvantix::platform::ensureApplicationTempFolder());
}
