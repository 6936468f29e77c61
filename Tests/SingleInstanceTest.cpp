// One instance per user: the same lock whatever the environment, a lock file
// the user cannot use replaced rather than the rule given up, and a second
// start told whether the running instance's window came to the front.
#include "SingleInstance.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // A private folder of the test's own, as the user's folder would be.
    struct Folder
    {
        std::string path;
        Folder()
        {
            char name[] = "/tmp/zqd-instance-test-XXXXXX";
            path = ::mkdtemp (name);
        }
        ~Folder() { juce::File (path).deleteRecursively(); }
    };

    struct ScopedEnv
    {
        std::string name;
        std::optional<std::string> saved;
        ScopedEnv (const char* n, const char* value) : name (n)
        {
            if (const char* old = std::getenv (n))
                saved = old;
            if (value != nullptr)
                ::setenv (n, value, 1);
            else
                ::unsetenv (n);
        }
        ~ScopedEnv()
        {
            if (saved)
                ::setenv (name.c_str(), saved->c_str(), 1);
            else
                ::unsetenv (name.c_str());
        }
    };
}

TEST (SingleInstance, TheUsersFolderFollowsTheUserIdNotTheEnvironment)
{
    Folder elsewhere;
    std::string withVariable, without;
    {
        ScopedEnv env ("XDG_RUNTIME_DIR", elsewhere.path.c_str());
        withVariable = SingleInstance ("ZQDUpdateProgram").socketPath();
    }
    {
        ScopedEnv env ("XDG_RUNTIME_DIR", nullptr);
        without = SingleInstance ("ZQDUpdateProgram").socketPath();
    }
    EXPECT_EQ (withVariable, without);

    const auto uid = std::to_string (::geteuid());
    EXPECT_TRUE (without == "/run/user/" + uid + "/ZQDUpdateProgram.sock"
                 || without == "/tmp/zqd-updater-" + uid + "/ZQDUpdateProgram.sock") << without;
}

TEST (SingleInstance, ALockFileTheUserCannotUseIsReplacedAndStillTurnsASecondStartAway)
{
    struct Case { const char* name; std::function<void (const std::string& lock, const std::string& folder)> leave; };
    const Case cases[] = {
        // A file the user may not open, as one of root's that a start through
        // sudo keeping the environment left in the user's folder.
        { "unreadable", [] (const std::string& lock, const std::string&)
          {
              ::close (::open (lock.c_str(), O_CREAT | O_WRONLY, 0600));
              ::chmod (lock.c_str(), 0);
          } },
        { "symbolic link", [] (const std::string& lock, const std::string& folder)
          {
              const auto target = folder + "/target";
              ::close (::open (target.c_str(), O_CREAT | O_WRONLY, 0600));
              ASSERT_EQ (::symlink (target.c_str(), lock.c_str()), 0);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Folder folder;
        SingleInstance first ("ZQDUpdateProgram", folder.path), second ("ZQDUpdateProgram", folder.path);
        c.leave (first.lockFilePath(), folder.path);

        WithoutDacOverride asAnyUser;      // root could open the file anyway
        EXPECT_EQ (first.claim(), SingleInstance::Claim::claimed) << first.problem();
        EXPECT_EQ (second.claim(), SingleInstance::Claim::anotherRunning) << second.problem();

        struct stat st {};
        ASSERT_EQ (::lstat (first.lockFilePath().c_str(), &st), 0);
        EXPECT_TRUE (S_ISREG (st.st_mode));
        EXPECT_EQ (st.st_uid, ::geteuid());
        EXPECT_EQ (st.st_mode & 0777, 0600u);
    }
}

TEST (SingleInstance, AFolderOthersCanReachIsRefusedWithTheReason)
{
    Folder folder;
    ::chmod (folder.path.c_str(), 0755);
    SingleInstance instance ("ZQDUpdateProgram", folder.path);
    EXPECT_EQ (instance.claim(), SingleInstance::Claim::unavailable);
    EXPECT_EQ (instance.problem(), folder.path + " is open to other users");
}

TEST (SingleInstance, ASecondStartLearnsWhetherTheRunningWindowCameToTheFront)
{
    struct Case { const char* name; std::optional<bool> raised; SingleInstance::Answer expected; };
    const Case cases[] = {
        { "raised",        true,         SingleInstance::Answer::raised },
        { "no window",     false,        SingleInstance::Answer::noWindow },
        { "not listening", std::nullopt, SingleInstance::Answer::noAnswer },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Folder folder;
        SingleInstance running ("ZQDUpdateProgram", folder.path), second ("ZQDUpdateProgram", folder.path);
        ASSERT_EQ (running.claim(), SingleInstance::Claim::claimed);
        int asked = 0;
        if (c.raised)
            running.listen ([&] { ++asked; return *c.raised; });

        ASSERT_EQ (second.claim(), SingleInstance::Claim::anotherRunning);
        // The running instance answers on its message thread: this one.
        auto answer = std::async (std::launch::async, [&] { return second.notifyRunningInstance (500); });
        ASSERT_TRUE (pumpUntil ([&] { return answer.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }));
        EXPECT_EQ (answer.get(), c.expected);
        EXPECT_EQ (asked, c.raised ? 1 : 0);
    }
}
