// Runs a built program as a user would, with its standard output sent where
// a test says, and reports what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

enum class Stdout {
    captured,         // a pipe that the test reads
    closed,           // descriptor 1 not open at all
    full_device,      // /dev/full: every write fails with ENOSPC
    broken_pipe,      // a pipe whose reading end is already closed
    full_pipe,        // a non-blocking pipe already full: every write fails with EAGAIN
    read_only,        // open, but only for reading: every write fails with EBADF
    file,             // a regular file, read back afterwards
    over_size_limit,  // a regular file with the file size limit at 0 bytes
    hung_up_terminal  // a pseudo-terminal whose other end is closed: every write fails with EIO
};

struct Outcome {
    std::string out;  // standard output: the pipe's or the file's bytes
    std::string err;  // standard error
    bool exited = false;
    int exit_status = -1;
    int signal = 0;  // the signal that ended it, if one did
};

Outcome run_program(const std::string& path, const std::vector<std::string>& args,
                    Stdout where = Stdout::captured,
                    const std::vector<std::string>& extra_env = {});

}  // namespace testing_support
