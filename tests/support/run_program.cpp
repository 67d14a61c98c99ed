#include "run_program.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

std::string read_all(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string temporary_path() {
    char name[] = "/tmp/primebench-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    close(fd);
    return name;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const std::string& path, char* const* argv, char* const* envp,
                             Stdout where, int out_fd, int err_fd, const char* file) {
    // A test runner may have ignored these; the program must cope with the
    // default dispositions that a shell gives it.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(err_fd, 2);
    switch (where) {
        case Stdout::captured:
        case Stdout::broken_pipe:
        case Stdout::full_pipe:
        case Stdout::hung_up_terminal:
            dup2(out_fd, 1);
            break;
        case Stdout::closed:
            close(1);
            break;
        case Stdout::full_device:
            dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), 1);
            break;
        case Stdout::read_only:
            dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 1);
            break;
        case Stdout::file:
        case Stdout::over_size_limit:
            dup2(open(file, O_WRONLY | O_TRUNC | O_CLOEXEC), 1);
            break;
    }
    if (where == Stdout::over_size_limit) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
    }
    execve(path.c_str(), argv, envp);
    _exit(127);
}

}  // namespace

Outcome run_program(const std::string& path, const std::vector<std::string>& args, Stdout where,
                    const std::vector<std::string>& extra_env) {
    std::vector<std::string> arg_strings;
#ifdef PRIMEBENCH_EMULATOR
    // Built for another processor: the program runs under the emulator.
    arg_strings.emplace_back(PRIMEBENCH_EMULATOR);
#endif
    arg_strings.push_back(path);
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : arg_strings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_strings(extra_env);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env_strings.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : env_strings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    if (where == Stdout::broken_pipe) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    std::size_t filler = 0;
    if (where == Stdout::full_pipe) {
        fcntl(out_pipe[1], F_SETFL, fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
        const char block[512] = {};
        ssize_t n = 0;
        while ((n = write(out_pipe[1], block, sizeof block)) > 0) {
            filler += static_cast<std::size_t>(n);
        }
    }
    // The terminal side stays open in the program while its other end is
    // closed before the program starts, so that the outcome does not hang on
    // a race. Still a terminal to the C library, it makes standard output
    // line-buffered: printf fails at the first line, not at exit.
    int terminal = -1;
    if (where == Stdout::hung_up_terminal) {
        const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) {
            throw std::runtime_error("posix_openpt failed");
        }
        terminal = open(ptsname(controller), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        close(controller);
        if (terminal < 0) {
            throw std::runtime_error("cannot open the pseudo-terminal");
        }
    }
    const bool to_file = where == Stdout::file || where == Stdout::over_size_limit;
    const std::string file = to_file ? temporary_path() : std::string();

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        exec_child(arg_strings.front(), argv.data(), envp.data(), where,
                   terminal >= 0 ? terminal : out_pipe[1], err_pipe[1], file.c_str());
    }
    if (terminal >= 0) {
        close(terminal);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    // Standard error reaches its end only when the program has ended, so a
    // full pipe is not drained while the program could still write to it.
    // The program's own output is far below a pipe's capacity.
    Outcome outcome;
    outcome.err = read_all(err_pipe[0]);
    close(err_pipe[0]);
    if (out_pipe[0] >= 0) {
        outcome.out = read_all(out_pipe[0]).substr(filler);
        close(out_pipe[0]);
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;

    if (to_file) {
        if (FILE* stream = std::fopen(file.c_str(), "rb")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
                outcome.out.append(buffer, n);
            }
            std::fclose(stream);
        }
        std::remove(file.c_str());
    }
    return outcome;
}

}  // namespace testing_support
