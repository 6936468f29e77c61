// One instance per user: the same lock whatever the environment, a lock file
// the user cannot use replaced rather than the rule given up, and a second
// start told whether the running instance's window came to the front, and
// later starts that always end, whatever the running instance is doing.
#include "SingleInstance.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <map>
#include <vector>
#include <algorithm>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

    // Starts, each in a process of its own as the program's starts are, all
    // let go at the same moment. Each reports one letter; with hold, each then
    // keeps what it took until all have reported. A start that has not
    // reported within boundMs is killed and shows as '?'.
    std::string startAtOnce (int count, const std::function<char()>& start, bool hold, int boundMs)
    {
        int go[2], report[2], release[2];
        if (::pipe2 (go, O_CLOEXEC) != 0 || ::pipe2 (report, O_CLOEXEC) != 0 || ::pipe2 (release, O_CLOEXEC) != 0)
            return "pipe";

        std::vector<pid_t> children;
        for (int i = 0; i < count; ++i)
        {
            const pid_t child = ::fork();
            if (child == 0)
            {
                ::close (go[1]);
                ::close (release[1]);
                char c;
                (void) ::read (go[0], &c, 1);
                const char letter = start();
                (void) ::write (report[1], &letter, 1);
                if (hold)
                    (void) ::read (release[0], &c, 1);
                ::_exit (0);
            }
            children.push_back (child);
        }
        ::close (go[0]);
        ::close (report[1]);
        ::close (release[0]);
        ::close (go[1]);       // lets them all go

        std::string letters;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (boundMs);
        while ((int) letters.size() < count)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()).count();
            pollfd p { report[0], POLLIN, 0 };
            char c;
            if (left <= 0 || ::poll (&p, 1, (int) left) <= 0 || ::read (report[0], &c, 1) != 1)
                break;
            letters += c;
        }
        letters.resize ((size_t) count, '?');

        ::close (release[1]);
        for (auto child : children)
        {
            ::kill (child, SIGKILL);   // one still inside its start
            ::waitpid (child, nullptr, 0);
        }
        ::close (report[0]);
        std::sort (letters.begin(), letters.end());
        return letters;
    }

    char letterFor (SingleInstance::Claim claim)
    {
        return claim == SingleInstance::Claim::claimed ? 'C' : claim == SingleInstance::Claim::anotherRunning ? 'A' : 'U';
    }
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
        // A file the user may not open, as one of root's.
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
        WithoutDacOverride asAnyUser;      // root could open the file anyway
        {
            SCOPED_TRACE ("one start after the other");
            Folder folder;
            SingleInstance first ("ZQDUpdateProgram", folder.path), second ("ZQDUpdateProgram", folder.path);
            c.leave (first.lockFilePath(), folder.path);

            EXPECT_EQ (first.claim(), SingleInstance::Claim::claimed) << first.problem();
            EXPECT_EQ (second.claim(), SingleInstance::Claim::anotherRunning) << second.problem();

            struct stat st {};
            ASSERT_EQ (::lstat (first.lockFilePath().c_str(), &st), 0);
            EXPECT_TRUE (S_ISREG (st.st_mode));
            EXPECT_EQ (st.st_uid, ::geteuid());
            EXPECT_EQ (st.st_mode & 0777, 0600u);
        }
        {
            // Both find the file unusable: one must not remove what the other
            // has just made and locked, nor give up because it is already gone.
            SCOPED_TRACE ("two starts at the same moment");
            std::map<std::string, int> outcomes;
            for (int round = 0; round < 40; ++round)
            {
                Folder folder;
                c.leave (folder.path + "/ZQDUpdateProgram.lock", folder.path);
                ++outcomes[startAtOnce (2, [&]
                {
                    // Kept until the child ends, with its lock, as a running instance keeps it.
                    return letterFor ((new SingleInstance ("ZQDUpdateProgram", folder.path))->claim());
                }, true, 10000)];
            }
            EXPECT_EQ (outcomes, (std::map<std::string, int> { { "AC", 40 } }));
        }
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

TEST (SingleInstance, LaterStartsEndInTimeWhileTheRunningInstanceAcceptsNobody)
{
    // Its message thread busy (still starting, or quitting while its worker
    // ends): the connections wait unaccepted, more of them than its queue holds.
    Folder folder;
    SingleInstance running ("ZQDUpdateProgram", folder.path);
    ASSERT_EQ (running.claim(), SingleInstance::Claim::claimed);

    // Each start is timed from its own beginning: a wait of 300 ms may take a
    // little longer on a busy machine, never seconds ('L').
    const auto letters = startAtOnce (10, [&]
    {
        const auto began = std::chrono::steady_clock::now();
        SingleInstance later ("ZQDUpdateProgram", folder.path);
        if (later.claim() != SingleInstance::Claim::anotherRunning)
            return 'X';
        const bool noAnswer = later.notifyRunningInstance (300) == SingleInstance::Answer::noAnswer;
        if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds (2300))
            return 'L';
        return noAnswer ? 'N' : 'Y';
    }, false, 10000);
    EXPECT_EQ (letters, std::string (10, 'N'));
}
