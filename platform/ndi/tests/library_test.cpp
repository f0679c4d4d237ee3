// The library count, and where the stand-in refuses to work: before initialisation, after the
// last destroy, in a directory other users could write to, and for URLs that point outside it.

#include "SdkTestSupport.h"

#include "TestSupport/StdoutCapture.h"

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using SdkTest::MakeReceiver;
using SdkTest::MakeSender;
using SdkTest::StandinDirectory;

TEST(StandinLibrary, CountedInitialisation)
{
    ASSERT_EQ(0, NdiStandin_GetInitCount());
    TestSupport::StdoutCapture out;
    EXPECT_EQ(nullptr, MakeSender("early"));
    EXPECT_EQ(1u, out.Count("NDIlib_send_create_v2 called while the library is not initialised"));
    // A second early call must not print again: the count of the shorter prefix stays at 1.
    EXPECT_EQ(nullptr, MakeSender("early"));
    EXPECT_EQ(1u, out.Count("NDIlib_send_create_v2 called while")) << "reported once";

    NDIlib_initialize();
    NDIlib_initialize();
    EXPECT_EQ(2, NdiStandin_GetInitCount());
    NDIlib_destroy();
    EXPECT_EQ(1, NdiStandin_GetInitCount());
    NDIlib_destroy();
    // The third destroy finds the count at 0; it stays there and the complaint is printed once.
    NDIlib_destroy();
    EXPECT_EQ(0, NdiStandin_GetInitCount());
    EXPECT_EQ(1u, out.Count("NDIlib_destroy called more often than NDIlib_initialize"));
}

TEST(StandinLibrary, ObjectsAliveAtTheLastDestroyStopWorking)
{
    TestSupport::StdoutCapture out;
    char path[] = "/tmp/ndi-standin-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(path));
    setenv("NDI_STANDIN_DIR", path, 1);
    NDIlib_initialize();
    NdiSdkSend* sender = MakeSender("orphan");
    ASSERT_NE(nullptr, sender);
    EXPECT_EQ(1, NdiStandin_GetLiveObjectCount());
    NDIlib_destroy();
    EXPECT_EQ(1u, out.Count("NDIlib_destroy: 1 finders, receivers or senders are still alive"));
    // After the last destroy the leftover sender still answers calls, with 0 and a report instead
    // of working, and its own destroy still brings the live count to 0.
    EXPECT_EQ(0, NDIlib_send_get_no_connections(sender, 0));
    EXPECT_EQ(1u, out.Count("NDIlib_send_get_no_connections called while the library is not initialised"));
    NDIlib_send_destroy(sender);
    EXPECT_EQ(0, NdiStandin_GetLiveObjectCount());
    TestSupport::Run({"rm", "-rf", "--", path});
}

TEST(StandinLibrary, RefusesDirectoriesOthersCouldWrite)
{
    StandinDirectory directory;
    const std::string base = directory.Path();
    struct Case
    {
        const char* name;
        std::string path;
        const char* reason;
    };
    // One bad place per refusal: a directory anyone may write, a link to the good directory, a
    // plain file, a directory given to another user id, and a path whose parent does not exist.
    mkdir((base + "/shared").c_str(), 0777);
    chmod((base + "/shared").c_str(), 0777);
    symlink(base.c_str(), (base + "/link").c_str());
    std::ofstream(base + "/file") << "x";
    mkdir((base + "/foreign").c_str(), 0700);
    // Giving a directory to another user normally needs privilege, so this assertion stops the
    // test where the process cannot do it.
    ASSERT_EQ(0, chown((base + "/foreign").c_str(), 65534, 65534));
    const Case cases[] = {
        {"writable by others", base + "/shared", "may be written by other users"},
        {"a symbolic link", base + "/link", "is not a directory"},
        {"a file", base + "/file", "is not a directory"},
        {"another user's", base + "/foreign", "belongs to another user"},
        {"below a missing directory", base + "/missing/deeper", "cannot be made"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestSupport::StdoutCapture out;
        setenv("NDI_STANDIN_DIR", c.path.c_str(), 1);
        EXPECT_EQ(nullptr, MakeSender("refused"));
        EXPECT_EQ(nullptr, MakeReceiver("refused", ""));
        EXPECT_EQ(2u, out.Count(c.reason)) << out.Text(); // the sender's and the receiver's
    }
    // A missing directory is made, for this user only.
    setenv("NDI_STANDIN_DIR", (base + "/made").c_str(), 1);
    NdiSdkSend* sender = MakeSender("made");
    ASSERT_NE(nullptr, sender);
    struct stat status;
    ASSERT_EQ(0, stat((base + "/made").c_str(), &status));
    // Only the permission bits are compared; 0700 leaves reading, writing and entering to the
    // owner alone.
    EXPECT_EQ(0700u, status.st_mode & 0777);
    NDIlib_send_destroy(sender);
}

TEST(StandinLibrary, UrlsCannotLeaveTheDirectory)
{
    StandinDirectory directory;
    NdiSdkSend* sender = MakeSender("inside");
    ASSERT_NE(nullptr, sender);
    // Each URL either climbs out with "..", names an absolute path, carries a negative or
    // unfinished id, or uses another scheme.
    const char* urls[] = {"ndi-standin://../1-1", "ndi-standin://1-1/../../x", "ndi-standin:///etc/passwd",
                          "ndi-standin://-1", "file:///tmp/x.sock", "ndi-standin://1-"};
    for (const char* url : urls)
    {
        SCOPED_TRACE(url);
        // Not a URL of this directory: the name decides, and no sender has this one.
        NdiSdkRecv* receiver = MakeReceiver("nobody", url);
        ASSERT_NE(nullptr, receiver);
        EXPECT_EQ(0, NDIlib_recv_get_no_connections(receiver));
        NDIlib_recv_destroy(receiver);
    }
    // The sender's own URL, or its name when the URL is not one, connects.
    NdiSdkRecv* byName = MakeReceiver("inside", "file:///elsewhere");
    EXPECT_EQ(1, NDIlib_recv_get_no_connections(byName));
    NDIlib_recv_destroy(byName);
    NDIlib_send_destroy(sender);
    // Its files go with it.
    EXPECT_EQ(0, rmdir(directory.Path().c_str()));
    mkdir(directory.Path().c_str(), 0700);
}
} // namespace
