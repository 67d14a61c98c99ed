// The Windows side of primebench-runner: the program beside it run as a
// process of its own per run, in a job object that ends whatever it started,
// its output caught in a file, its time and the machine's facts read from
// Windows, the program's SHA-256 from the system's hashing provider, the
// document sent with WinHTTP, and Ctrl-C or a closed console turned into an
// orderly stop. With --copies, windows of copies, each window's in one job
// object, and a document written to its file as the windows end.
#include <windows.h>
// windows.h first: these need its types.
#include <bcrypt.h>
#include <cpuid.h>
#include <winhttp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/runner.hpp"

namespace {

using runner::Buffer;

// Used twice: as the longest one run may take in run_once, and in run_window added to the window's
// own seconds, so a 3 s window ends its copies at 303 s.
constexpr DWORD run_time_limit_ms = 300'000;  // as bench/compare's
// A stop that kills the program with the console's Ctrl-C code is told from a
// failed run by the stop's own signal, which may come a little later.
constexpr DWORD stop_signal_wait_ms = 1'000;
// Closing the console ends the process shortly after the handler returns.
constexpr DWORD written_wait_ms = 4'000;
constexpr DWORD control_c_exit = 0xC000013A;
// These statuses are listed by hand in the last line of the usage text, so a change here must be
// made there too.
constexpr std::int32_t exit_failed_runs = 1;
constexpr std::int32_t exit_user_error = 2;
constexpr std::int32_t exit_not_uploaded = 3;
constexpr std::int32_t exit_stopped = 130;
// A job's processes end shortly after it is terminated; the runner waits for that.
constexpr DWORD job_end_wait_ms = 5'000;
constexpr DWORD job_poll_ms = 10;
// The processor-time clock is measured on a process of this program's that
// spins this long at most; the clock has moved a few steps well before.
constexpr DWORD clock_spin_ms = 3'000;
// Must stay below clock_spin_ms, so that the spinning process is still busy for as long as its
// time is being read: 1.5 s of reading against 3 s of spinning.
constexpr double clock_measure_seconds = 1.5;
constexpr std::int32_t clock_steps = 3;
// Windows' default timer tick, taken when the clock does not move while measured.
constexpr double windows_tick_seconds = 1.0 / 64;
// wmain compares its one argument with this before it does anything else, and measure_cpu_clock
// passes it to a second process of this program. Both must use this constant, or the second
// process would start a session of its own.
constexpr wchar_t clock_argument[] = L"--spin-for-the-clock";
constexpr DWORD http_resolve_ms = 10'000;
constexpr DWORD http_connect_ms = 10'000;
constexpr DWORD http_send_ms = 30'000;
constexpr DWORD http_receive_ms = 60'000;
constexpr std::size_t answer_bytes = 64 * 1024;
constexpr std::size_t output_bytes = 64 * 1024;
// Serves two purposes: the most that write_file can build for a session of single runs, and the
// size up to which send_document hands the document over together with the request.
constexpr std::size_t document_bytes = 1 << 20;
constexpr std::size_t path_chars = 32'768;
constexpr std::size_t text_bytes = 4 * 1024;
constexpr std::size_t sha256_bytes = 32;
constexpr std::size_t uuid_bytes = 16;
constexpr double hundred_ns_per_second = 1e7;
constexpr std::int32_t max_arguments = 64;
// With the plain name tried first, the default names go on with -2 up to -99; after that the
// session ends with a user error.
constexpr std::int32_t max_name_attempts = 99;
constexpr std::size_t argument_bytes = 64 * 1024;
constexpr DWORD first_windows_11_build = 22000;
constexpr std::uint32_t cpuid_brand_first = 0x80000002;
constexpr std::uint32_t cpuid_brand_last = 0x80000004;
constexpr std::uint32_t cpuid_extended = 0x80000000;

// Storage of the session: fixed, as the runs are at most runner::max_records.
runner::Record records[runner::max_records];
double printed_storage[runner::max_records];
// Shared by write_file and by send_document, which reads the file back into it. That works because
// a session uploads only after its last write.
char document_storage[document_bytes];
char output_storage[output_bytes];
// One buffer for the lines put together all over this program. Starting a new Buffer on it, as
// user_error, say_failed and send_document do, overwrites a line that a caller has begun but not
// yet written, so a line must be said before a function that builds another is called.
char line_storage[text_bytes];
char argument_storage[argument_bytes];
const char* argument_pointers[max_arguments];
wchar_t program_path[path_chars];
// Scratch for names on their way to or from UTF-16. A result is valid only until the next call
// that widens into it, so it is used at once: find_token opens the file straight after, and
// full_path copies the outcome elsewhere.
wchar_t wide_storage[path_chars];
wchar_t temporary_path[MAX_PATH + 1];
std::uint8_t read_storage[output_bytes];
// The bytes are read through a pointer to Windows' structure, whose affinity masks need this
// alignment.
alignas(8) std::uint8_t processor_storage[64 * 1024];

// facts.host is a view of this, and so may be the session's machine name. The other uses, all for
// building error texts, lie on paths that end the program, so the name is not overwritten while a
// session still needs it.
char host_storage[text_bytes];
char cpu_storage[text_bytes];
char architecture_storage[text_bytes];
char os_storage[text_bytes];
char kernel_storage[text_bytes];
char uuid_storage[64];
char date_storage[64];
char sha_storage[2 * sha256_bytes + 1];
char output_name_storage[MAX_PATH];
char token_storage[runner::max_token_bytes];
// Holds the token's raw bytes while find_token reads them, and later the request headers in
// send_document. The token itself is a view of token_storage, so it survives this reuse.
char token_file_bytes[runner::max_token_bytes + 1];
char answer_storage[answer_bytes];
// Three bytes for each UTF-16 unit is the most UTF-8 can need (a surrogate pair takes four bytes
// for two units), so a path that Windows gives in path_chars units fits here.
char full_document_storage[3 * path_chars];
char full_token_storage[3 * path_chars];
char send_path_storage[3 * path_chars];
// The document's name as Windows takes it: wmain creates the file by it, the early exits delete it
// by it, and the upload opens it again by it, so it must not change during a session.
wchar_t document_path[path_chars];
// This program's own path, copied before wmain replaces the file name in program_path with that of
// the benchmark; measure_cpu_clock starts it.
wchar_t own_path[path_chars];
wchar_t http_headers[2 * runner::max_token_bytes];

// Manual-reset: once set it stays set, so each later wait on it returns at once, whichever run or
// window happens to be waiting.
HANDLE stop_event = nullptr;
// Set by the main thread once the document is closed or deleted. The console handler waits for it,
// so an exit after a stop that did not set it would hold the handler for the whole of
// written_wait_ms.
HANDLE written_event = nullptr;
// Written by the handler's thread and read by the main one, hence only touched through interlocked
// calls.
volatile LONG stop_kind = 0;  // 0 while running, else the stop's index in stop_names
constexpr std::string_view stop_names[] = {"", "Ctrl-C", "Ctrl-Break", "console closed",
                                           "log-off or shut-down"};

void write_to(DWORD which, std::string_view text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void say(std::string_view text) { write_to(STD_OUTPUT_HANDLE, text); }

// Writes the three parts as one line to standard error and gives the user-error status, so that a
// caller can return the call itself.
std::int32_t user_error(std::string_view first, std::string_view second = {},
                        std::string_view third = {}) {
    Buffer line{line_storage, sizeof line_storage};
    runner::append(line, "primebench-runner: ");
    runner::append(line, first);
    runner::append(line, second);
    runner::append(line, third);
    runner::append(line, "\n");
    write_to(STD_ERROR_HANDLE, runner::view(line));
    return exit_user_error;
}

// UTF-16 from Windows as UTF-8 into `out` (nothing if it does not convert).
void append_wide(Buffer& out, const wchar_t* text) {
    // The length of -1 makes Windows convert the ending NUL as well and count it in what it
    // returns.
    const std::size_t room = out.capacity - out.size;
    const int made = WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data + out.size,
                                         static_cast<int>(room), nullptr, nullptr);
    if (made > 0) {
        // For example, L"ab" gives made = 3 while the size grows by 2, so that the next piece
        // appended lands on the NUL.
        out.size += static_cast<std::size_t>(made) - 1;  // less its NUL
    } else {
        out.overflow = true;
    }
}

// UTF-8 as UTF-16, NUL-ended, into `out`; false if it does not fit.
bool widen(std::string_view text, wchar_t* out, std::size_t capacity) {
    // One unit is held back for the NUL that is put behind the text below, as a conversion with a
    // given length does not add one.
    const int made = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         out, static_cast<int>(capacity - 1));
    // Windows answers 0 for an empty text as well as for a failure, so the text itself has to tell
    // them apart: an empty one becomes an empty string and counts as converted.
    if (made <= 0 && !text.empty()) {
        return false;
    }
    out[made] = L'\0';
    return true;
}

// Windows calls this on a thread of its own while the main thread is waiting for a run. It only
// marks the stop and wakes the main thread, which ends the job, writes the document and sets
// written_event.
BOOL WINAPI on_console_event(DWORD event) {
    // What is left after the three events tested below: log-off and shut-down, the fourth of
    // stop_names.
    LONG kind = 4;
    if (event == CTRL_C_EVENT) {
        kind = 1;
    } else if (event == CTRL_BREAK_EVENT) {
        kind = 2;
    } else if (event == CTRL_CLOSE_EVENT) {
        kind = 3;
    }
    // Only the first stop is kept: Ctrl-C followed by closing the console leaves 1 here. The kind
    // is stored before the event is set, so whoever the event wakes already finds stopped() true.
    InterlockedCompareExchange(&stop_kind, kind, 0);
    SetEvent(stop_event);
    // The runs done must reach the document before the process may end.
    WaitForSingleObject(written_event, written_wait_ms);
    // Reporting the event as handled keeps Windows' default handler from ending the process on
    // Ctrl-C or Ctrl-Break, which leaves the main thread to print its last lines and return its
    // own exit status.
    return TRUE;
}

// Exchanging 0 for 0 changes nothing and serves as an atomic read.
bool stopped() { return InterlockedCompareExchange(&stop_kind, 0, 0) != 0; }

void read_processor(runner::Facts& facts) {
    unsigned int top = 0;
    unsigned int b = 0;
    unsigned int c = 0;
    unsigned int d = 0;
    __get_cpuid(cpuid_extended, &top, &b, &c, &d);
    // The brand text fills three leaves. If the processor does not report them all, cpu_model
    // stays empty and the opening line says "unknown processor".
    if (top >= cpuid_brand_last) {
        std::size_t size = 0;
        for (std::uint32_t leaf = cpuid_brand_first; leaf <= cpuid_brand_last; ++leaf) {
            unsigned int registers[4] = {};
            __get_cpuid(leaf, &registers[0], &registers[1], &registers[2], &registers[3]);
            for (const unsigned int value : registers) {
                for (std::int32_t k = 0; k < 4; ++k) {
                    // The registers hold the text lowest byte first: 0x65746E49 gives 49, 6E, 74,
                    // 65, which is "Inte". Three leaves of four registers make 48 characters.
                    cpu_storage[size++] = static_cast<char>((value >> (8 * k)) & 0xFFu);
                }
            }
        }
        std::string_view brand(cpu_storage, size);
        // The text ends at its first NUL; without one, find gives npos and all 48 characters are
        // kept. The loops below then strip the spaces that some processors pad the text with.
        brand = brand.substr(0, brand.find('\0'));
        while (!brand.empty() && brand.front() == ' ') {
            brand.remove_prefix(1);
        }
        while (!brand.empty() && brand.back() == ' ') {
            brand.remove_suffix(1);
        }
        facts.cpu_model = brand;
    }
    // Goes in as the room there is and comes back as the bytes filled, which bounds the walk
    // below.
    DWORD length = sizeof processor_storage;
    if (GetLogicalProcessorInformationEx(
            RelationProcessorCore,
            reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(processor_storage),
            &length)) {
        std::int32_t cores = 0;
        std::int32_t logical = 0;
        // The entries differ in length, one for each physical core, so the walk moves on by the
        // size that each states and not by the size of the type.
        for (DWORD at = 0; at < length;) {
            const auto* core =
                reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(processor_storage + at);
            ++cores;
            for (WORD group = 0; group < core->Processor.GroupCount; ++group) {
                // A bit for each logical processor of the core: a core with two hardware threads
                // has a mask with two bits set and adds 2.
                logical += __builtin_popcountll(core->Processor.GroupMask[group].Mask);
            }
            at += core->Size;
        }
        facts.physical_cores = cores;
        facts.logical_cpus = logical;
    } else {
        // Without the list only the logical processors can be counted; physical_cores keeps the
        // value that Facts starts with.
        facts.logical_cpus =
            static_cast<std::int32_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    }
}

// Appends the value if it is there, is a string and fits in 256 units with its NUL; otherwise
// `out` stays as it was, which read_system relies on to see that nothing came.
void read_registry_text(Buffer& out, const wchar_t* name) {
    wchar_t value[256];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                     RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
        append_wide(out, value);
    }
}

void read_system(runner::Facts& facts) {
    // GetVersionEx answers as the program's manifest allows; the kernel's own call does not.
    using GetVersion = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // ntdll is loaded in every Windows process, so its handle is there without loading it and
    // needs no release.
    const FARPROC address = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    const bool known =
        address != nullptr &&
        reinterpret_cast<GetVersion>(reinterpret_cast<void (*)()>(address))(&version) == 0;
    // The update revision, which RtlGetVersion does not give; it becomes the fourth part of the
    // kernel's version when the registry has it.
    DWORD revision = 0;
    DWORD size = sizeof revision;
    const bool has_revision =
        RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                     RRF_RT_REG_DWORD, nullptr, &revision, &size) == ERROR_SUCCESS;
    if (known) {
        Buffer kernel{kernel_storage, sizeof kernel_storage};
        runner::append(kernel, "Windows NT ");
        runner::append_number(kernel, version.dwMajorVersion);
        runner::append(kernel, ".");
        runner::append_number(kernel, version.dwMinorVersion);
        runner::append(kernel, ".");
        runner::append_number(kernel, version.dwBuildNumber);
        if (has_revision) {
            runner::append(kernel, ".");
            runner::append_number(kernel, revision);
        }
        facts.kernel = runner::view(kernel);
    }
    Buffer os{os_storage, sizeof os_storage};
    read_registry_text(os, L"ProductName");
    std::string_view product = runner::view(os);
    // Windows 11 still names itself Windows 10 there; its build number tells.
    constexpr std::string_view ten = "Windows 10";
    const std::size_t at = product.find(ten);
    if (known && version.dwBuildNumber >= first_windows_11_build && at != std::string_view::npos) {
        // `product` is a view of os_storage, so an offset in it is one in the storage too. In
        // "Windows 10 Pro" the name is found at 0 and the character at 0 + 10 - 1 = 9, the final
        // 0, becomes 1. The length stays the same, so what follows need not move.
        os_storage[at + ten.size() - 1] = '1';
    }
    if (os.size == 0) {
        runner::append(os, "Windows");
    }
    // Remembered so that the space can be taken back: "Windows" has 7 characters, 8 with the
    // space, and if DisplayVersion adds nothing the size is still 7 + 1 and returns to 7.
    const std::size_t before = os.size;
    runner::append(os, " ");
    read_registry_text(os, L"DisplayVersion");
    if (os.size == before + 1) {
        os.size = before;
    }
    facts.os = runner::view(os);

    SYSTEM_INFO system{};
    // The native call, because the plain GetSystemInfo describes the emulated processor to a
    // 32-bit program on 64-bit Windows.
    GetNativeSystemInfo(&system);
    std::string_view windows = "unknown";
    if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
        windows = "x86_64";
    } else if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL) {
        windows = "x86";
    } else if (system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64) {
        windows = "arm64";
    }
    // Stays FALSE should the call fail. The program's own architecture is handed on only under
    // WOW64, where it differs from that of Windows.
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
#if defined(__x86_64__)
    constexpr std::string_view program = "x86_64";
#else
    constexpr std::string_view program = "x86 (32-bit)";
#endif
    Buffer architecture{architecture_storage, sizeof architecture_storage};
    runner::architecture_fact(architecture, windows, wow64 ? program : std::string_view());
    facts.architecture = runner::view(architecture);

    DWORD host_chars = path_chars;
    if (GetComputerNameExW(ComputerNameDnsHostname, wide_storage, &host_chars)) {
        Buffer host{host_storage, sizeof host_storage};
        append_wide(host, wide_storage);
        facts.host = runner::view(host);
    }
}

// High half of each byte first: 0x4F becomes "4f".
void append_hex_bytes(Buffer& out, const std::uint8_t* bytes, std::size_t count) {
    constexpr std::string_view hex = "0123456789abcdef";
    for (std::size_t k = 0; k < count; ++k) {
        runner::append(out, hex.substr(bytes[k] >> 4, 1));
        runner::append(out, hex.substr(bytes[k] & 0xFu, 1));
    }
}

// The program file's SHA-256 in lower-case hex, by the system's provider; empty if unread.
std::string_view program_sha256() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::uint8_t digest[sha256_bytes];
    // These calls return an NTSTATUS, where a negative value is a failure. `good` carries the
    // first failure through the steps below, and the handles are closed by whether they were made,
    // so each path releases what it got.
    bool good = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
                BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    const HANDLE file = CreateFileW(program_path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    good = good && file != INVALID_HANDLE_VALUE;
    while (good) {
        DWORD got = 0;
        good = ReadFile(file, read_storage, sizeof read_storage, &got, nullptr) != 0;
        // At the end of the file the loop is left with `good` still true, on a failed read with it
        // false. Only the first case goes on to finish the hash, so a file read in part never
        // yields a digest.
        if (!good || got == 0) {
            break;
        }
        good = BCryptHashData(hash, read_storage, got, 0) >= 0;
    }
    good = good && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    if (!good) {
        return {};
    }
    Buffer out{sha_storage, sizeof sha_storage};
    append_hex_bytes(out, digest, sizeof digest);
    return runner::view(out);
}

bool make_uuid() {
    std::uint8_t bytes[uuid_bytes];
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        return false;
    }
    // The high half of this byte becomes the version: 0xB7 & 0x0F is 0x07, and with 0x40 that
    // makes 0x47. The low half stays random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0Fu) | 0x40u);  // version 4: random
    // The top two bits become 10: 0xF7 & 0x3F is 0x37, and with 0x80 that makes 0xB7.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3Fu) | 0x80u);  // the RFC 4122 variant
    Buffer out{uuid_storage, sizeof uuid_storage};
    // Bytes in each part between the dashes. They add up to the 16 drawn, so the text has 32
    // digits and 4 dashes, the 36 characters that wmain takes from uuid_storage.
    constexpr std::size_t groups[] = {4, 2, 2, 2, 6};
    std::size_t at = 0;
    for (const std::size_t group : groups) {
        if (at > 0) {
            runner::append(out, "-");
        }
        append_hex_bytes(out, bytes + at, group);
        at += group;
    }
    return true;
}

void append_two(Buffer& out, WORD value) {
    if (value < 10) {
        runner::append(out, "0");
    }
    runner::append_number(out, value);
}

// The offset at the end is fixed at +00:00, which holds because wmain takes the time from
// GetSystemTime, that is in UTC. A local time must not be passed in.
std::string_view date_of(const SYSTEMTIME& now) {
    Buffer out{date_storage, sizeof date_storage};
    runner::append_number(out, now.wYear);
    runner::append(out, "-");
    append_two(out, now.wMonth);
    runner::append(out, "-");
    append_two(out, now.wDay);
    runner::append(out, "T");
    append_two(out, now.wHour);
    runner::append(out, ":");
    append_two(out, now.wMinute);
    runner::append(out, ":");
    append_two(out, now.wSecond);
    runner::append(out, "+00:00");
    return runner::view(out);
}

// The default document's name, from the start's date: two sessions never share one.
std::string_view default_output(const SYSTEMTIME& now, std::int32_t attempt) {
    // Each call overwrites the name that the last one returned, which suits wmain's loop: it drops
    // a name before it asks for the next.
    Buffer out{output_name_storage, sizeof output_name_storage};
    runner::append(out, "primebench-upload-");
    runner::append_number(out, now.wYear);
    append_two(out, now.wMonth);
    append_two(out, now.wDay);
    runner::append(out, "-");
    append_two(out, now.wHour);
    append_two(out, now.wMinute);
    append_two(out, now.wSecond);
    if (attempt > 1) {  // another session started in the same second
        runner::append(out, "-");
        runner::append_number(out, attempt);
    }
    runner::append(out, ".json");
    return runner::view(out);
}

// What became of a run or a window. A recorded one counts; a stopped one is dropped; on
// cannot_start the session ends early, and run_window may still have recorded the runs of copies
// that did start.
enum class RunEnd { recorded, stopped, cannot_start };

// What the runs share. The two handles are inheritable, as the started programs use them as their
// standard streams; the frequency turns performance-counter differences into seconds. A session of
// copies uses the slots' own files in place of `output`.
struct Child {
    HANDLE output;
    HANDLE nul;
    LARGE_INTEGER frequency;
};

// A job that ends every process in it when the runner closes it or ends.
HANDLE make_job() {
    // Made without security attributes, so the handle is not inherited by the programs started.
    // The runner's is thus the one handle to the job, and Windows ends the job's processes when it
    // closes, even if the runner itself is killed.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

// Every process the job holds ended, and waited for, so none outlives the run.
void end_job(HANDLE job) {
    // Also called after a run that ended by itself, for the processes it may have left behind: one
    // still holding the output handle could write into the file while the next run uses it.
    TerminateJobObject(job, 1);
    // Terminating returns before the processes are gone, so the count of active ones is polled
    // each 10 ms until it is 0, for 5 s at most.
    for (DWORD waited = 0; waited < job_end_wait_ms; waited += job_poll_ms) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                       sizeof accounting, nullptr) ||
            accounting.ActiveProcesses == 0) {
            break;
        }
        Sleep(job_poll_ms);
    }
    CloseHandle(job);
}

// `path` started with `command`, suspended until it is in `job`, with the given handles.
bool start_in_job(const wchar_t* path, wchar_t* command, HANDLE job, STARTUPINFOW& startup,
                  PROCESS_INFORMATION& process) {
    // A process group of its own: the console's Ctrl-C stops this session, which ends the run.
    if (!CreateProcessW(path, command, nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &process)) {
        // Nothing is left open here, and the error of CreateProcessW is still there for the caller
        // to read. After a success the process handle is the caller's to close.
        return false;
    }
    // Should Windows refuse the job (an old one, inside a job of its own), the run still runs.
    AssignProcessToJobObject(job, process.hProcess);
    // Only now may the program run: had it started before it was in the job, a process it began in
    // between would be outside the job and outlive the run.
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return true;
}

// A process's CPU time in Windows' 100 ns units: whole numbers, so that two readings
// compare alike whatever precision the processor computes in (x87 on 32-bit x86).
bool processor_time(HANDLE process, std::uint64_t& units) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetProcessTimes(process, &created, &exited, &kernel, &user) == 0) {
        return false;
    }
    const auto of = [](const FILETIME& time) {
        // The two halves make one 64-bit count: high 1 and low 5 are 4,294,967,301 units.
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    // Summed over the threads of the process, so a program that works on several processors at
    // once can have more of it than the time that passed.
    units = of(kernel) + of(user);
    return true;
}

// The step of the clock that the runs' processor time is read from, as the runner reads
// it of another process: the smallest move of a spinning process's time; Windows' tick
// when it does not move.
double measure_cpu_clock(const Child& child) {
    // The room beyond path_chars is for the quotes, the space and the argument. The path's loop
    // below starts at length 1 and stops at path_chars, so these still fit behind the longest
    // path.
    static wchar_t command[path_chars + 64];
    std::size_t length = 0;
    command[length++] = L'"';
    for (const wchar_t* c = own_path; *c != L'\0' && length < path_chars; ++c) {
        command[length++] = *c;
    }
    command[length++] = L'"';
    command[length++] = L' ';
    for (const wchar_t* c = clock_argument; *c != L'\0'; ++c) {
        command[length++] = *c;
    }
    command[length] = L'\0';
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child.nul;
    startup.hStdOutput = child.nul;
    startup.hStdError = child.nul;
    PROCESS_INFORMATION process{};
    const HANDLE job = make_job();
    // If the job was made but the process did not start, the job still has to be closed; either
    // way the session goes on with Windows' tick as the step.
    if (job == nullptr || !start_in_job(own_path, command, job, startup, process)) {
        if (job != nullptr) {
            CloseHandle(job);
        }
        return windows_tick_seconds;
    }
    std::uint64_t smallest = 0;
    std::uint64_t last = 0;
    std::int32_t steps = 0;
    LARGE_INTEGER start{};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&start);
    // The first reading only sets where the clock stands; a step is the difference between two
    // readings that differ.
    bool read = processor_time(process.hProcess, last);
    while (read && steps < clock_steps) {
        QueryPerformanceCounter(&now);
        // Checked on each turn, so that a clock that does not move ends the loop too. Fewer than
        // three steps are still used if there was at least one.
        if (static_cast<double>(now.QuadPart - start.QuadPart) >
            clock_measure_seconds * static_cast<double>(child.frequency.QuadPart)) {
            break;
        }
        std::uint64_t units = 0;
        read = processor_time(process.hProcess, units);
        if (read && units > last) {
            const std::uint64_t step = units - last;
            // The smallest, because a reading that comes late can span two ticks at once. Steps of
            // 156,250, 312,500 and 156,250 units give 156,250, which is 0.015625 s, or 1/64 s.
            smallest = steps == 0 || step < smallest ? step : smallest;
            last = units;
            ++steps;
        }
    }
    // The spinner is ended here and not waited for, so the measurement costs little more than the
    // steps it needs.
    end_job(job);
    CloseHandle(process.hProcess);
    return steps > 0 ? static_cast<double>(smallest) / hundred_ns_per_second : windows_tick_seconds;
}

// The program's command line: its whole path, quoted.
wchar_t* program_command() {
    // Built anew for each start, as CreateProcessW may write into the command line it is given.
    // The quotes keep a folder name with spaces from being split into several arguments.
    static wchar_t command[path_chars + 2];
    std::size_t length = 0;
    command[length++] = L'"';
    for (const wchar_t* c = program_path; *c != L'\0' && length < path_chars; ++c) {
        command[length++] = *c;
    }
    command[length++] = L'"';
    command[length] = L'\0';
    return command;
}

// A run's output, caught in `output`, judged.
void check_run(HANDLE output, runner::Ending ending, runner::Checked& checked) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER size{};
    GetFileSizeEx(output, &size);
    SetFilePointerEx(output, zero, nullptr, FILE_BEGIN);
    DWORD got = 0;
    const auto size_bytes = static_cast<std::uint64_t>(size.QuadPart);
    // At most 64 KiB are read. Of 70,000 bytes, 65,536 are read, the two sizes then differ, and
    // check_output is told that the text is not whole. For an empty file both are 0, and it gets
    // an empty but whole text.
    const auto wanted = static_cast<DWORD>(size_bytes < output_bytes ? size_bytes : output_bytes);
    if (!ReadFile(output, output_storage, wanted, &got, nullptr)) {
        got = 0;
    }
    runner::check_output(std::string_view(output_storage, got), size_bytes == got, ending, checked);
}

RunEnd run_once(const Child& child, runner::Record& record) {
    LARGE_INTEGER zero{};
    // The program inherits this very handle with its file position, so it writes from where the
    // position is set here. Cutting the file as well keeps the tail of a longer earlier output
    // from being read as part of this one.
    SetFilePointerEx(child.output, zero, nullptr, FILE_BEGIN);
    SetEndOfFile(child.output);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child.nul;
    startup.hStdOutput = child.output;
    startup.hStdError = child.nul;
    PROCESS_INFORMATION process{};
    wchar_t* const command = program_command();
    const HANDLE job = make_job();
    if (job == nullptr) {
        return RunEnd::cannot_start;
    }
    LARGE_INTEGER start{};
    LARGE_INTEGER end{};
    // The command line and the job are made before the clock is read, so the time covers starting
    // the program but not the runner's preparations.
    QueryPerformanceCounter(&start);
    if (!start_in_job(program_path, command, job, startup, process)) {
        // Closing the job could change the last error, and wmain reads it after this function
        // returns to name it in its message.
        const DWORD error = GetLastError();
        CloseHandle(job);
        SetLastError(error);
        return RunEnd::cannot_start;
    }
    const HANDLE waited[] = {process.hProcess, stop_event};
    // Woken by the process's end (index 0), by a stop (index 1) or by the time limit. Only the
    // first counts as finished; if both are signalled, the process is reported and the stop is
    // found by stopped() below.
    const DWORD woke = WaitForMultipleObjects(2, waited, FALSE, run_time_limit_ms);
    QueryPerformanceCounter(&end);
    runner::Ending ending{woke == WAIT_OBJECT_0, 0};
    if (ending.finished) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        ending.exit_status = code;
        if (code == control_c_exit) {
            // Returns at once if the stop is already known; a program that ended with this code by
            // itself costs the full second and is then judged like any other.
            WaitForSingleObject(stop_event, stop_signal_wait_ms);
        }
    }
    // What the program started ends with its run, whether it ended, stopped or ran over.
    end_job(job);
    // Asked after the wait for the signal above. A run that ended just as the stop came is dropped
    // as well, even if its output was good.
    if (stopped()) {
        CloseHandle(process.hProcess);
        return RunEnd::stopped;
    }
    // The handle keeps the final times of a process that has ended, so they can be read until it
    // is closed on the next line but one.
    std::uint64_t on_cpu = 0;
    const bool has_times = processor_time(process.hProcess, on_cpu);
    CloseHandle(process.hProcess);

    check_run(child.output, ending, record.checked);
    record.has_process = ending.finished;
    if (ending.finished) {
        record.process_seconds = static_cast<double>(end.QuadPart - start.QuadPart) /
                                 static_cast<double>(child.frequency.QuadPart);
        const double off_cpu =
            record.process_seconds -
            (has_times ? static_cast<double>(on_cpu) / hundred_ns_per_second : 0.0);
        // A run of 2.0 s with 1.5 s on the processor was off it for 0.5 s. Two busy threads may
        // show 3.0 s of processor time in 2.0 s; the -1.0 that gives becomes 0.
        record.off_cpu_seconds = off_cpu > 0.0 ? off_cpu : 0.0;
    }
    return RunEnd::recorded;
}

// The document as it stands, over the file's previous content.
bool write_file(HANDLE file, const runner::Session& session) {
    // Built whole in memory first, so a document that does not fit leaves the file as the last
    // write left it.
    Buffer document{document_storage, sizeof document_storage};
    runner::write_document(document, session);
    LARGE_INTEGER zero{};
    DWORD written = 0;
    // The steps run in this order and stop at the first failure. The file is cut last, since the
    // new document may be shorter than the one it overwrites.
    return !document.overflow && SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) &&
           WriteFile(file, document.data, static_cast<DWORD>(document.size), &written, nullptr) &&
           written == document.size && SetEndOfFile(file);
}

void say_run(const runner::Record& record, std::int32_t index, std::int32_t of) {
    Buffer line{line_storage, sizeof line_storage};
    runner::append(line, record.round == 0 ? "warm-up " : "run ");
    runner::append_number(line, index);
    runner::append(line, "/");
    runner::append_number(line, of);
    if (record.checked.ok) {
        runner::append(line, ": ");
        runner::append_fixed(line, record.checked.printed_seconds, 3);
        runner::append(line, " s printed, ");
        runner::append_fixed(line, record.process_seconds, 3);
        runner::append(line, " s whole process\n");
    } else {
        runner::append(line, ": failed: ");
        runner::append(line, record.checked.reason);
        runner::append(line, "\n");
    }
    say(runner::view(line));
}

// The defaults and limits in this text are typed in by hand, so a change to them elsewhere must be
// repeated here.
constexpr std::string_view usage =
    "usage: primebench-runner [--runs N] [--warmup N] [--machine NAME] [--output FILE]\n"
    "                         [--copies N|all [--window SECONDS]]\n"
    "                         [--upload URL] [--token-file FILE]\n"
    "       primebench-runner --upload URL [--token-file FILE] --send FILE\n"
    "Runs primebench.exe from this program's folder N times (10 by default; --runs 1 to 500)\n"
    "after --warmup runs (1 by default), writes the runs, the machine's facts and the\n"
    "program's SHA-256 to FILE (primebench-upload-DATE-TIME.json by default) and prints the\n"
    "figure (their median within the 1 ms tick) with its 95 % interval. With --upload it\n"
    "sends them to the results service at URL, with the token in FILE or in\n"
    "PRIMEBENCH_TOKEN, and prints the session's page; without, it prints the curl.exe and\n"
    "PowerShell lines that send them. --send FILE sends a document kept earlier. The\n"
    "machine is named NAME (its computer name by default).\n"
    "--copies N (1 to 64) or all (one per CPU this process may use) runs --runs rounds\n"
    "instead, each a window of --window seconds (3 by default; 0.1 to 60) of one copy\n"
    "alone and one of N copies at once, each copy starting the program again as soon\n"
    "as it ends, and prints the runs a second across the copies and the scaling.\n"
    "Ctrl-C stops it; the timed runs (or the finished rounds) done are kept, marked\n"
    "interrupted.\n"
    "Exit status: 0; 1 a run failed; 2 a user error; 3 not uploaded; 130 stopped.\n";

// Ends the program with `code`, first waiting for Enter when the console was opened for
// it alone (double-clicked), so that its last lines can be read.
int finish(int code) {
    DWORD processes[2];
    DWORD mode = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // The list call returns how many processes share the console, even when that is more than the
    // two it has room for. GetConsoleMode fails when the input is a file or a pipe, so a
    // redirected run does not wait for a key that cannot come.
    if (runner::pause_at_end(GetConsoleProcessList(processes, 2)) && GetConsoleMode(input, &mode)) {
        say("press Enter to close this window\n");
        wchar_t typed[64];
        DWORD count = 0;
        // Drops what was typed during the session, or an Enter pressed back then would close the
        // window at once.
        FlushConsoleInputBuffer(input);
        ReadConsoleW(input, typed, sizeof typed / sizeof typed[0], &count, nullptr);
    }
    return code;
}

// A file's bytes into `into`; false if it cannot be read or holds more than `capacity`.
bool read_whole(const wchar_t* path, char* into, std::size_t capacity, std::size_t& size) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    size = 0;
    bool good = true;
    for (;;) {
        // A read of zero bytes means the end of the file, but asking for zero bytes would give
        // that answer too. So a full buffer is tested with one byte of its own: with a capacity of
        // 100, a file of 100 bytes passes and one of 101 fails.
        if (size == capacity) {  // full: one byte more and it is too large
            char extra = 0;
            DWORD more = 0;
            good = ReadFile(file, &extra, 1, &more, nullptr) != 0 && more == 0;
            break;
        }
        DWORD got = 0;
        if (!ReadFile(file, into + size, static_cast<DWORD>(capacity - size), &got, nullptr)) {
            good = false;
            break;
        }
        if (got == 0) {
            break;
        }
        size += got;
    }
    CloseHandle(file);
    return good;
}

// A file name given in UTF-8 as the whole path Windows finds it at, in UTF-8.
std::string_view full_path(std::string_view name, char* storage, std::size_t capacity) {
    static wchar_t whole[path_chars];
    Buffer out{storage, capacity};
    // The 1 taken from the result makes a single comparison cover both failures: 0 wraps round to
    // 4,294,967,295, and a path too long gives the size it needs, at least 32,768, which leaves
    // 32,767 or more. A path of 32,767 units still passes.
    if (widen(name, wide_storage, path_chars) &&
        GetFullPathNameW(wide_storage, path_chars, whole, nullptr) - 1 < path_chars - 1) {
        append_wide(out, whole);
    }
    if (out.size == 0 || out.overflow) {
        // Falls back to the name as it was given, so the lines printed for the user always have
        // something to name.
        out.size = 0;
        runner::append(out, name);
    }
    return runner::view(out);
}

// Whether the token file begins with a byte-order mark, which cmd's for /f keeps.
bool token_file_marked = false;

// The token for an upload, from --token-file or PRIMEBENCH_TOKEN; false after its user
// error's line.
bool find_token(const runner::Options& options, std::string_view& token) {
    // The token file goes before the variable, which is not looked at when a file is given. On
    // success `token` is a view of token_storage, valid for the rest of the program.
    Buffer out{token_storage, sizeof token_storage};
    std::string_view problem;
    if (!options.token_file.empty()) {
        std::size_t size = 0;
        if (!widen(options.token_file, wide_storage, path_chars) ||
            !read_whole(wide_storage, token_file_bytes, sizeof token_file_bytes, size)) {
            user_error("--token-file ", options.token_file, ": cannot be opened");
            return false;
        }
        const std::string_view bytes(token_file_bytes, size);
        // The byte-order marks of UTF-8 and of both orders of UTF-16. It is noted before the token
        // is read, as send_or_tell later warns about it in its lines for cmd.
        token_file_marked = bytes.substr(0, 3) == "\xEF\xBB\xBF" ||
                            bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF";
        if (!runner::read_token(bytes, out, problem)) {
            // user_error takes three parts and this message has four, so the file's name and the
            // colon are joined first.
            Buffer named{host_storage, sizeof host_storage};
            runner::append(named, options.token_file);
            runner::append(named, ": ");
            user_error("--token-file ", runner::view(named), problem);
            return false;
        }
        token = runner::view(out);
        return true;
    }
    static wchar_t value[runner::max_token_bytes + 2];
    const DWORD length =
        GetEnvironmentVariableW(L"PRIMEBENCH_TOKEN", value, sizeof value / sizeof value[0]);
    if (length == 0) {
        user_error("no token: give --token-file FILE, or set PRIMEBENCH_TOKEN");
        return false;
    }
    Buffer bytes{token_file_bytes, sizeof token_file_bytes};
    // When the value fits, Windows returns its length without the NUL, which is below the array's
    // size; when it does not, it returns the size it would need, which is above it, and the array
    // holds nothing usable.
    if (length < sizeof value / sizeof value[0]) {
        append_wide(bytes, value);
    } else {
        bytes.overflow = true;
    }
    if (bytes.overflow) {
        user_error("PRIMEBENCH_TOKEN is too long to be a token");
        return false;
    }
    if (!runner::read_token(runner::view(bytes), out, problem)) {
        user_error("PRIMEBENCH_TOKEN ", problem);
        return false;
    }
    token = runner::view(out);
    return true;
}

// Either `reached` is false and `error` holds Windows' code, or it is true and the status and body
// are set. The body is a view of answer_storage, valid until the next upload.
struct Sent {
    bool reached = false;
    DWORD error = 0;
    std::int32_t status = 0;
    std::string_view body;
};

// The document in `file` (`size` bytes, of runs of at most `copies` at once) posted to the
// service's sessions with WinHTTP in pieces, and its answer.
Sent send_document(const runner::ServiceUrl& url, std::string_view token, HANDLE file,
                   std::uint64_t size, std::int32_t copies) {
    Sent sent;
    static wchar_t host[path_chars];
    static wchar_t path[path_chars];
    std::string_view name = url.host;
    // Takes the brackets off a host such as an IPv6 address written in them. The test for more
    // than two characters leaves an empty pair alone.
    if (name.size() > 2 && name.front() == '[') {
        name = name.substr(1, name.size() - 2);
    }
    Buffer endpoint{line_storage, sizeof line_storage};
    runner::append(endpoint, url.path);
    runner::append(endpoint, "/api/sessions");
    if (copies > 1) {  // the bounds an upload of copies is read with
        runner::append(endpoint, "?copies=");
        runner::append_number(endpoint, copies);
    }
    Buffer headers{token_file_bytes, sizeof token_file_bytes};
    runner::append(headers, "Content-Type: application/json\r\nAuthorization: Bearer ");
    runner::append(headers, token);
    runner::append(headers, "\r\n");
    if (!widen(name, host, path_chars) || !widen(runner::view(endpoint), path, path_chars) ||
        headers.overflow ||
        !widen(runner::view(headers), http_headers, sizeof http_headers / sizeof(wchar_t))) {
        sent.error = ERROR_INVALID_PARAMETER;
        return sent;
    }
    const HINTERNET session = WinHttpOpen(L"primebench-runner", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    bool good = session != nullptr && WinHttpSetTimeouts(session, http_resolve_ms, http_connect_ms,
                                                         http_send_ms, http_receive_ms);
    if (good) {
        connection = WinHttpConnect(session, host, url.port, 0);
        good = connection != nullptr;
    }
    if (good) {
        request =
            WinHttpOpenRequest(connection, L"POST", path, nullptr, WINHTTP_NO_REFERER,
                               WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0);
        good = request != nullptr;
    }
    LARGE_INTEGER zero{};
    // upload has read the file to its end to scan it, so it has to be rewound before it is sent.
    good = good && SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
    // A document that fits goes with the request itself; a larger one (a session of copies)
    // follows it in pieces. Under 32-bit Wine, a service that answers before it reads the
    // body (a token it does not know) has once left WinHTTP spinning on a piece sent after.
    const bool whole = size <= sizeof document_storage;
    DWORD read = 0;
    // A file that now gives fewer bytes than the size measured is not sent, as the request is
    // about to promise exactly that size.
    good = good && (!whole || (ReadFile(file, document_storage, static_cast<DWORD>(size), &read,
                                        nullptr) != 0 &&
                               read == size));
    // The total length is given in both cases, also when no data goes with the call, so that the
    // service knows how much body will follow.
    good = good && WinHttpSendRequest(request, http_headers, static_cast<DWORD>(-1),
                                      whole ? document_storage : WINHTTP_NO_REQUEST_DATA,
                                      whole ? read : 0, static_cast<DWORD>(size), 0);
    // A document already sent with the request starts at its full size, and the loop does not run.
    // Otherwise each piece is read and written in turn, and an end of file before the promised
    // size counts as a failure.
    for (std::uint64_t sent_bytes = whole ? size : 0; good && sent_bytes < size;) {
        DWORD got = 0;
        good = ReadFile(file, read_storage, sizeof read_storage, &got, nullptr) != 0 && got > 0;
        DWORD written = 0;
        good = good && WinHttpWriteData(request, read_storage, got, &written) && written == got;
        sent_bytes += got;
    }
    good = good && WinHttpReceiveResponse(request, nullptr);
    DWORD status = 0;
    DWORD status_size = sizeof status;
    good =
        good && WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                                    WINHTTP_NO_HEADER_INDEX);
    if (!good) {
        // Read before the handles are closed, since closing them could replace it.
        sent.error = GetLastError();
    } else {
        sent.reached = true;
        sent.status = static_cast<std::int32_t>(status);
        std::size_t kept = 0;
        for (;;) {
            DWORD got = 0;
            // An answer longer than answer_storage is cut at its size; the rest is left unread and
            // the status still counts.
            const std::size_t room = sizeof answer_storage - kept;
            if (room == 0 ||
                !WinHttpReadData(request, answer_storage + kept, static_cast<DWORD>(room), &got) ||
                got == 0) {
                break;
            }
            kept += got;
        }
        sent.body = std::string_view(answer_storage, kept);
    }
    // From the innermost outwards: the request belongs to the connection, and that to the session.
    // Those that were not made are still null and are skipped.
    for (const HINTERNET handle : {request, connection, session}) {
        if (handle != nullptr) {
            WinHttpCloseHandle(handle);
        }
    }
    return sent;
}

// The upload and its answer in a line; the exit status it gives.
std::int32_t upload(const runner::Options& options, std::string_view token, const wchar_t* document,
                    std::string_view kept_at) {
    Buffer line{line_storage, sizeof line_storage};
    const HANDLE file = CreateFileW(document, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    LARGE_INTEGER size{};
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) {
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        return user_error("--send ", kept_at, ": cannot be read");
    }
    // Its runs and copies first: a document no service takes is said so, not sent.
    runner::DocumentScan scan;
    // Read in pieces, because the document of a session of copies can be larger than any buffer
    // here; `scan` carries the counts from one piece to the next.
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, read_storage, sizeof read_storage, &got, nullptr) || got == 0) {
            break;
        }
        runner::scan_document(scan,
                              std::string_view(reinterpret_cast<const char*>(read_storage), got));
    }
    // Written ahead of the question, so that upload_refusal can put its reason right behind it; if
    // there is no refusal, it is wiped below.
    runner::append(line, "upload: not sent: ");
    if (runner::upload_refusal(scan.copies, scan.runs, size.QuadPart, line)) {
        CloseHandle(file);
        runner::append(line, "\nthe document is kept: ");
        runner::append(line, kept_at);
        runner::append(line, "\n");
        say(runner::view(line));
        return exit_not_uploaded;
    }
    // Besides dropping the words above, this must come before send_document, which builds the
    // request's path in the same line_storage. The line is filled again only after that call.
    line.size = 0;
    const Sent sent = send_document(options.service, token, file,
                                    static_cast<std::uint64_t>(size.QuadPart), scan.copies);
    CloseHandle(file);
    // Stays so if the service was not reached, so that a failed connection prints the same command
    // for sending again as a refusal does.
    runner::Answer answer = runner::Answer::refused;
    if (sent.reached) {
        answer = runner::upload_answer(sent.status, sent.body, options.service.base, line);
    } else {
        runner::append(line, "upload: cannot reach ");
        runner::append(line, options.service.base);
        runner::append(line, " (Windows error ");
        runner::append_number(line, sent.error);
        runner::append(line, ")\n");
    }
    if (answer == runner::Answer::refused) {
        runner::append(line,
                       "the document is kept; send it again with:\nprimebench-runner.exe "
                       "--upload \"");
        runner::append(line, options.service.base);
        runner::append(line, "\"");
        // Only the file's name is printed, never the token. With a token from PRIMEBENCH_TOKEN the
        // command names none, so the variable has to be set when it is used.
        if (!options.token_file.empty()) {
            runner::append(line, " --token-file \"");
            runner::append(
                line, full_path(options.token_file, full_token_storage, sizeof full_token_storage));
            runner::append(line, "\"");
        }
        runner::append(line, " --send \"");
        runner::append(line, kept_at);
        runner::append(line, "\"\n");
    }
    say(runner::view(line));
    return answer == runner::Answer::refused ? exit_not_uploaded : 0;
}

// A process of this program's own that keeps the processor busy while its clock is read.
int spin_for_the_clock() {
    const DWORD start = GetTickCount();
    volatile std::uint64_t turns = 0;
    // The unsigned difference stays right when the tick count wraps: from 4,294,967,290 to 10 is
    // 16 ms. The limit also ends this process by itself, should its job not do so.
    while (GetTickCount() - start < clock_spin_ms) {
        turns = turns + 1;
    }
    return 0;
}

// A session of copies: each round a window of every lane (one copy alone, then the
// copies asked), in which each copy starts the program again as soon as it ends; a
// run still going when the window's seconds are up finishes and counts for it. Every
// copy's process is in the window's one job object, which ends whatever they started
// when the window ends or the session stops.
constexpr std::int32_t max_lanes = 2;
// A stop is looked for this often while every wait slot holds a copy.
constexpr DWORD stop_poll_ms = 100;
constexpr std::size_t chunk_bytes = 1 << 20;
// Room a run's line needs in the chunk, its reason included.
constexpr std::size_t run_line_bytes = 2 * runner::max_reason_bytes + 512;
constexpr std::size_t end_bytes = 64 * 1024;
constexpr double nanoseconds = 1e9;

// One place for a copy, used again and again. `output` stays open for the whole session; `process`
// is null whenever no copy runs here, which is how run_window knows whom to wait for and what to
// close.
struct CopySlot {
    HANDLE output;
    HANDLE process;
    LARGE_INTEGER started;
};
CopySlot slots[runner::max_copies];
// One for each copy and for the current window only: run_window clears them at its start and works
// out the rate from them at its end.
runner::CopyTally tallies[runner::max_copies];
char chunk_storage[chunk_bytes];
// Holds first the document's head and then, at each flush, its end; the head must therefore be in
// the file before the first flush.
char end_storage[end_bytes];
// Each lane's rate in each round, and whether it had one.
double lane_rate[max_lanes][runner::max_runs];
bool lane_has[max_lanes][runner::max_runs];
double rate_scratch[runner::max_runs];

// The document as it goes: its runs in a chunk written out at each window's end (or when
// full), each time followed by its end, which the next runs overwrite.
struct Stream {
    HANDLE file;
    std::int64_t runs_end;  // where the runs written so far end in the file
    // While it is 0, the next run is written as the first of the document's list.
    std::int64_t runs;
    std::int64_t failed;
    Buffer chunk;
    // Once false it stays false through the later flushes, so the end of the session needs to look
    // only here to know whether the document is whole.
    bool good;
};

bool write_at(HANDLE file, std::int64_t at, std::string_view bytes) {
    LARGE_INTEGER place{};
    place.QuadPart = at;
    DWORD written = 0;
    return SetFilePointerEx(file, place, nullptr, FILE_BEGIN) &&
           WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Leaves a complete document in the file each time. With runs_end at 1,000, a chunk of 300 bytes
// and an end of 80, the chunk goes over the old end at 1,000, the new end to 1,300, the file is
// cut at 1,380, and runs_end becomes 1,300.
void flush(Stream& stream, const runner::Session& session) {
    Buffer end{end_storage, sizeof end_storage};
    runner::write_end(end, session);
    stream.good =
        stream.good && !stream.chunk.overflow && !end.overflow &&
        write_at(stream.file, stream.runs_end, runner::view(stream.chunk)) &&
        write_at(stream.file, stream.runs_end + static_cast<std::int64_t>(stream.chunk.size),
                 runner::view(end)) &&
        SetEndOfFile(stream.file);
    stream.runs_end += static_cast<std::int64_t>(stream.chunk.size);
    stream.chunk.size = 0;
}

// A value as the document writes it (nanoseconds), so that the rates worked out here are
// those the service works out from the document.
double as_written(double seconds) { return std::round(seconds * nanoseconds) / nanoseconds; }

// For a warm-up the round is 0 while `step` still counts, so the printed lines can say "warm-up
// 1/2" although the document marks both as round 0.
struct Window {
    std::int32_t round;  // 0: a warm-up
    std::int32_t copies;
    std::int32_t step;  // the warm-up's or the round's number, for the lines
    std::int32_t of;
};

void say_failed(const Window& window, const runner::Run& run) {
    Buffer line{line_storage, sizeof line_storage};
    runner::append(line, window.round == 0 ? "warm-up " : "round ");
    runner::append_number(line, window.step);
    runner::append(line, "/");
    runner::append_number(line, window.of);
    runner::append(line, ", copy ");
    runner::append_number(line, run.copy);
    runner::append(line, " of ");
    runner::append_number(line, run.copies);
    runner::append(line, ": failed: ");
    runner::append(line, run.reason);
    runner::append(line, "\n");
    say(runner::view(line));
}

// The opening line's start, the same for one copy at a time and for copies at once; `what`
// names the timed steps ("runs" or "rounds"). The caller ends the line.
void append_opening(Buffer& line, const runner::Options& options, const runner::Session& session,
                    std::string_view what) {
    runner::append(line, "primebench-runner: ");
    runner::append_number(line, options.warmups);
    runner::append(line, " warm-up and ");
    runner::append_number(line, options.runs);
    runner::append(line, " timed ");
    runner::append(line, what);
    runner::append(line, " of primebench.exe on ");
    runner::append(line, session.machine_name);
    runner::append(line, " (");
    runner::append(line,
                   session.facts.cpu_model.empty() ? "unknown processor" : session.facts.cpu_model);
    runner::append(line, ", ");
    runner::append(line, session.facts.os);
    runner::append(line, ")");
}

void say_stopped_early(LONG stop, std::string_view first) {
    Buffer line{line_storage, sizeof line_storage};
    runner::append(line, "stopped by ");
    runner::append(line, stop_names[stop]);
    runner::append(line, " before the first timed ");
    runner::append(line, first);
    runner::append(line, ": nothing is kept\n");
    say(runner::view(line));
}

// Why a session ended before its last step; `kept` says what of it the document holds.
void append_interrupted(Buffer& line, LONG stop, std::string_view kept) {
    runner::append(line, "stopped");
    // A stop of 0 means that no signal came, and the one other reason to end early is that the
    // program could not be started.
    if (stop != 0) {
        runner::append(line, " by ");
        runner::append(line, stop_names[stop]);
    } else {
        runner::append(line, ": primebench.exe could not be started again");
    }
    runner::append(line, "; ");
    runner::append(line, kept);
    runner::append(line, ", marked interrupted\n");
}

void append_failed_and_where(Buffer& line, std::int64_t failed, bool saved,
                             std::string_view output) {
    runner::append_number(line, failed);
    runner::append(line, " failed");
    runner::append(line, saved ? ", written to " : "; cannot write ");
    runner::append(line, output);
}

bool start_copy(std::int32_t index, HANDLE job, const Child& child) {
    CopySlot& slot = slots[index];
    LARGE_INTEGER zero{};
    // As in run_once, the copy writes from the position set here; a file for each copy keeps the
    // outputs of copies running at once apart.
    SetFilePointerEx(slot.output, zero, nullptr, FILE_BEGIN);
    SetEndOfFile(slot.output);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child.nul;
    startup.hStdOutput = slot.output;
    startup.hStdError = child.nul;
    wchar_t* const command = program_command();
    PROCESS_INFORMATION process{};
    QueryPerformanceCounter(&slot.started);
    if (!start_in_job(program_path, command, job, startup, process)) {
        return false;
    }
    // Set only after a successful start, so that after a failure the slot stays null and is not
    // waited for.
    slot.process = process.hProcess;
    return true;
}

// A copy's run that ended (or was ended) `at`, judged and timed.
runner::Run finished_run(std::int32_t index, const Window& window, bool finished, LARGE_INTEGER at,
                         LARGE_INTEGER origin, const Child& child, runner::Checked& checked) {
    CopySlot& slot = slots[index];
    runner::Ending ending{finished, 0};
    if (finished) {
        DWORD code = 0;
        GetExitCodeProcess(slot.process, &code);
        ending.exit_status = code;
    }
    std::uint64_t on_cpu = 0;
    const bool has_times = processor_time(slot.process, on_cpu);
    check_run(slot.output, ending, checked);
    const auto frequency = static_cast<double>(child.frequency.QuadPart);
    runner::Run run;
    run.round = window.round;
    run.ok = checked.ok;
    run.has_printed = checked.has_printed;
    run.printed_seconds = checked.printed_seconds;
    run.has_process = finished;
    run.reason = checked.reason;
    run.copies = window.copies;
    run.copy = index + 1;
    // Counted from the window's start and not from the copy's own, so that the ends of all its
    // runs lie on one time line.
    run.ended_seconds = as_written(static_cast<double>(at.QuadPart - origin.QuadPart) / frequency);
    if (finished) {
        run.process_seconds =
            as_written(static_cast<double>(at.QuadPart - slot.started.QuadPart) / frequency);
        // Worked out from the rounded time, as the document holds that one. More processor time
        // than time passed gives 0, as for a single run.
        const double off_cpu =
            run.process_seconds -
            (has_times ? static_cast<double>(on_cpu) / hundred_ns_per_second : 0.0);
        run.off_cpu_seconds = as_written(off_cpu > 0.0 ? off_cpu : 0.0);
    }
    return run;
}

// One window of `window.copies` copies; its runs go to the stream, its rate to `rate`.
RunEnd run_window(const Window& window, const Child& child, double seconds, Stream& stream,
                  const runner::Session& session, bool& has_rate, double& rate,
                  std::int64_t& runs) {
    // Set before anything can fail, so that a return without a job leaves neither a rate nor runs
    // behind.
    has_rate = false;
    runs = 0;
    const HANDLE job = make_job();
    if (job == nullptr) {
        return RunEnd::cannot_start;
    }
    const auto frequency = static_cast<double>(child.frequency.QuadPart);
    LARGE_INTEGER origin{};
    QueryPerformanceCounter(&origin);
    std::int32_t live = 0;
    bool cannot_start = false;
    for (std::int32_t k = 0; k < window.copies; ++k) {
        tallies[k] = runner::CopyTally{};
        slots[k].process = nullptr;
        // After the first failure no further copy is started, but the loop goes on so that the
        // remaining tallies and slots are cleared as well; the loops below go over all of them.
        // The copies already started run to their end.
        if (!cannot_start && start_copy(k, job, child)) {
            ++live;
        } else {
            cannot_start = true;
        }
    }
    bool overdue = false;
    bool stop = false;
    HANDLE waited[MAXIMUM_WAIT_OBJECTS];
    std::int32_t which[MAXIMUM_WAIT_OBJECTS];
    const double limit_seconds = seconds + run_time_limit_ms / 1000.0;
    static runner::Checked checked;
    // Each turn deals with one ended copy at most. The list of handles is built anew every time,
    // as the copies restarted in between have new ones.
    while (live > 0 && !stop) {
        DWORD count = 0;
        for (std::int32_t k = 0; k < window.copies; ++k) {
            if (slots[k].process != nullptr) {
                // Leads from the place in the wait list back to the copy: with copies 0, 2 and 3
                // running, place 1 is copy 2.
                which[count] = k;
                waited[count++] = slots[k].process;
            }
        }
        // Windows waits for at most MAXIMUM_WAIT_OBJECTS handles, which is 64. With 64 copies
        // running there is no place for the stop's event, so the wait is cut to 100 ms and
        // stopped() is asked after each.
        const bool room = count < MAXIMUM_WAIT_OBJECTS;
        if (room) {
            waited[count] = stop_event;
        }
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        const double left =
            limit_seconds - static_cast<double>(now.QuadPart - origin.QuadPart) / frequency;
        // The 1 added rounds up: 0.4 ms left would otherwise be a timeout of 0, and the loop would
        // spin until the limit came.
        DWORD timeout = left > 0.0 ? static_cast<DWORD>(left * 1000.0) + 1 : 0;
        timeout = !room && timeout > stop_poll_ms ? stop_poll_ms : timeout;
        const DWORD woke = WaitForMultipleObjects(room ? count + 1 : count, waited, FALSE,
                                                  overdue ? job_end_wait_ms : timeout);
        QueryPerformanceCounter(&now);
        if (stopped()) {
            stop = true;
            break;
        }
        if (woke == WAIT_TIMEOUT && !overdue) {
            // A timeout may also be just the short wait used when the list is full, so the clock
            // decides whether the limit has really passed.
            if (static_cast<double>(now.QuadPart - origin.QuadPart) / frequency >= limit_seconds) {
                overdue = true;  // every copy still going is ended, and counts as not finished
                TerminateJobObject(job, 1);
            }
            continue;
        }
        if (woke == WAIT_TIMEOUT || woke == WAIT_FAILED) {
            break;  // copies that would not end: the job ends them below, unrecorded
        }
        // The place behind the copies is the stop's event, and stopped() has dealt with that
        // above; anything else that is not a copy must not be used as an index.
        if (woke < WAIT_OBJECT_0 || woke >= WAIT_OBJECT_0 + count) {
            continue;
        }
        const std::int32_t index = which[woke - WAIT_OBJECT_0];
        DWORD code = 0;
        GetExitCodeProcess(slots[index].process, &code);
        // The console may have ended this copy before the handler's signal arrived. If the stop
        // then comes, the run is dropped with its window; if not, it is recorded like any other.
        if (code == control_c_exit) {
            WaitForSingleObject(stop_event, stop_signal_wait_ms);
            if (stopped()) {
                stop = true;
                break;
            }
        }
        // Once the limit has passed, the remaining copies were ended by the job and their exit
        // codes are the runner's own, so they are recorded as not finished.
        const runner::Run run = finished_run(index, window, !overdue, now, origin, child, checked);
        CloseHandle(slots[index].process);
        slots[index].process = nullptr;
        --live;
        ++runs;
        runner::tally_run(tallies[index], run);
        // Flushed before the run is written, so that a line is never split between chunks; this
        // happens only in windows with very many runs, as the chunk is also written out after each
        // window.
        if (stream.chunk.capacity - stream.chunk.size < run_line_bytes) {
            flush(stream, session);
        }
        runner::write_run(stream.chunk, run, stream.runs == 0);
        ++stream.runs;
        if (!run.ok) {
            ++stream.failed;
            say_failed(window, run);
        }
        const double ended = static_cast<double>(now.QuadPart - origin.QuadPart) / frequency;
        // In a window of 3 s, a copy that ends at 2.9 s starts once more; that run may end at 3.4
        // s, still counts, and is the copy's last. After a failed start no copy is started again,
        // so the loop runs out.
        if (ended < seconds && !overdue && !cannot_start) {
            if (start_copy(index, job, child)) {
                ++live;
            } else {
                cannot_start = true;
            }
        }
    }
    // Whatever the copies started ends with the window, as on a stop.
    end_job(job);
    // Handles are left only after a stop or when copies would not end; the slots must be null
    // again for the next window.
    for (std::int32_t k = 0; k < window.copies; ++k) {
        if (slots[k].process != nullptr) {
            CloseHandle(slots[k].process);
            slots[k].process = nullptr;
        }
    }
    if (stop) {
        return RunEnd::stopped;
    }
    has_rate = runner::window_rate(tallies, window.copies, rate);
    return cannot_start ? RunEnd::cannot_start : RunEnd::recorded;
}

// The copies an `all` session runs: one per CPU this process may use.
std::int32_t usable_cpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // The mask is 0 for a process whose threads are spread over several processor groups, so that
    // case gives one copy, like a failed call.
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
        return 1;
    }
    const auto count = static_cast<std::int32_t>(__builtin_popcountll(process));
    // A mask of 0xFF gives 8 copies. The limit keeps the count within the slots and tallies.
    return count < runner::max_copies ? count : runner::max_copies;
}

struct CopiesEnd {
    std::int32_t code;
    bool pause;  // as a session ends, not after a stop
};

// The rest of a session after its runs: the upload, or the lines that send the document.
std::int32_t send_or_tell(const runner::Options& options, std::string_view token,
                          std::string_view document_whole);

CopiesEnd run_copies(const runner::Options& options, runner::Session& session, Child& child,
                     HANDLE document, std::string_view output, std::string_view document_whole,
                     std::string_view token) {
    const std::int32_t copies = session.copies;
    const std::int32_t lanes[max_lanes] = {1, copies};
    // With one copy asked, the second lane would only repeat the first, so it is left out.
    const std::int32_t lane_count = copies > 1 ? 2 : 1;
    bool made = true;
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    made = GetTempPathW(MAX_PATH + 1, folder) != 0;
    for (std::int32_t k = 0; k < copies; ++k) {
        // GetTempFileNameW makes an empty file of a new name, which is opened again here so that
        // Windows deletes it when its last handle closes. After one failure `made` is false and
        // the remaining slots get the invalid handle without another try.
        slots[k].output =
            made && GetTempFileNameW(folder, L"pbr", 0, name) != 0
                ? CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr)
                : INVALID_HANDLE_VALUE;
        made = made && slots[k].output != INVALID_HANDLE_VALUE;
    }
    if (!made) {
        CloseHandle(document);
        DeleteFileW(document_path);
        return {user_error("cannot set up the runs (a temporary file for each copy)"), true};
    }

    Stream stream{document, 0, 0, 0, Buffer{chunk_storage, sizeof chunk_storage}, true};
    Buffer head{end_storage, sizeof end_storage};
    runner::write_head(head, session);
    stream.good = write_at(document, 0, runner::view(head));
    stream.runs_end = static_cast<std::int64_t>(head.size);
    // With no runs in the chunk yet, this puts the end right behind the head, so the file is a
    // complete document before the first window starts.
    flush(stream, session);

    Buffer line{line_storage, sizeof line_storage};
    append_opening(line, options, session, "rounds");
    runner::append(line, ", each a window of ");
    runner::append_fixed(line, options.window_seconds, 3);
    runner::append(line, " s of one copy alone");
    if (copies > 1) {
        runner::append(line, " and one of ");
        runner::append_number(line, copies);
        runner::append(line, " copies at once");
    }
    if (session.all_copies) {
        runner::append(line, " (all: one per CPU this process may use)");
    }
    runner::append(line, "\n");
    say(runner::view(line));

    // The document and the counts as the last finished round left them: a stop keeps those.
    std::int64_t kept_end = stream.runs_end;
    std::int64_t kept_runs = 0;
    std::int64_t kept_failed = 0;
    std::int32_t finished_rounds = 0;
    std::int64_t lane_runs[max_lanes] = {};
    std::int64_t lane_good[max_lanes] = {};
    RunEnd end = RunEnd::recorded;
    const std::int32_t total = options.warmups + options.runs;
    for (std::int32_t step = 0; step < total && end == RunEnd::recorded && !stopped(); ++step) {
        const bool warm = step < options.warmups;
        const std::int32_t round = warm ? 0 : step - options.warmups + 1;
        // The lanes' order turns each round, so that no lane always runs first.
        const std::int32_t shift = warm ? 0 : (round - 1) % lane_count;
        std::int64_t round_good[max_lanes] = {};
        std::int64_t round_runs[max_lanes] = {};
        for (std::int32_t k = 0; k < lane_count && end == RunEnd::recorded; ++k) {
            const std::int32_t lane = (k + shift) % lane_count;
            const Window window{round, lanes[lane], warm ? step + 1 : round,
                                warm ? options.warmups : options.runs};
            const std::int64_t failed_before = stream.failed;
            bool has_rate = false;
            double rate = 0.0;
            std::int64_t runs = 0;
            end = run_window(window, child, options.window_seconds, stream, session, has_rate, rate,
                             runs);
            // Nothing is flushed for a stopped window. Runs that run_window had already written
            // because its chunk was full are taken back below through kept_end.
            if (end == RunEnd::stopped) {
                break;
            }
            flush(stream, session);
            round_runs[lane] = runs;
            // The stream counts failures over the whole session, so the window's are the
            // difference: 12 runs while the count went from 3 to 5 leave 10 good ones.
            round_good[lane] = runs - (stream.failed - failed_before);
            if (!warm) {
                // Also stored when a start failed in this window; the round is then not finished,
                // and the summary reads only the first finished_rounds entries.
                lane_has[lane][round - 1] = has_rate;
                lane_rate[lane][round - 1] = rate;
            }
            // Begun anew, as say_failed may have used the same storage during the window.
            line = Buffer{line_storage, sizeof line_storage};
            runner::append(line, warm ? "warm-up " : "round ");
            runner::append_number(line, window.step);
            runner::append(line, "/");
            runner::append_number(line, window.of);
            runner::append(line, ": ");
            runner::append_number(line, window.copies);
            runner::append(line, window.copies == 1 ? " copy: " : " copies: ");
            runner::append_number(line, runs);
            runner::append(line, runs == 1 ? " run" : " runs");
            if (has_rate) {
                runner::append(line, ", ");
                runner::append_fixed(line, rate, 1);
                runner::append(line, " runs/s");
            }
            runner::append(line, "\n");
            say(runner::view(line));
        }
        // Reached with this value only if each lane's window was recorded, so the kept values move
        // on by whole rounds. A warm-up leaves finished_rounds at 0, its round's number.
        if (end == RunEnd::recorded) {
            kept_end = stream.runs_end;
            kept_runs = stream.runs;
            kept_failed = stream.failed;
            finished_rounds = round;
            for (std::int32_t lane = 0; lane < lane_count && !warm; ++lane) {
                lane_runs[lane] += round_runs[lane];
                lane_good[lane] += round_good[lane];
            }
        }
    }
    // Read once, so that the decisions below agree with one another even if a signal arrives while
    // they are made.
    const LONG stop = InterlockedCompareExchange(&stop_kind, 0, 0);
    const bool cannot_start = end == RunEnd::cannot_start;
    // With warm-ups alone there is no figure to send, so the document is removed. The event is set
    // first thing after that, to let a waiting handler return.
    if (finished_rounds == 0 && (stop != 0 || cannot_start)) {
        CloseHandle(document);
        DeleteFileW(document_path);
        SetEvent(written_event);
        if (cannot_start) {
            return {user_error("cannot start primebench.exe: is it the program of this archive?"),
                    true};
        }
        say_stopped_early(stop, "round");
        return {exit_stopped, false};
    }
    // An unfinished round is left out, as bench/compare leaves it out.
    stream.runs_end = kept_end;
    stream.runs = kept_runs;
    stream.failed = kept_failed;
    // Empties the chunk of any runs of the round given up. With kept_end at 5,000 and 9,000 bytes
    // of runs written, the flush below puts the end at 5,000 and cuts the file behind it.
    stream.chunk.size = 0;
    // Must be settled before the flush, as write_end is given the session. The head was written
    // once at the start and is not written again.
    session.complete = stop == 0 && !cannot_start;
    session.stopped_by = stop_names[stop];
    flush(stream, session);
    const bool saved = stream.good;
    CloseHandle(document);
    SetEvent(written_event);

    line = Buffer{line_storage, sizeof line_storage};
    if (!session.complete) {
        append_interrupted(line, stop, "the finished rounds are kept");
    }
    runner::append_number(line, stream.runs);
    runner::append(line, " runs in ");
    runner::append_number(line, finished_rounds);
    runner::append(line, finished_rounds == 1 ? " round, " : " rounds, ");
    append_failed_and_where(line, stream.failed, saved, output);
    runner::append(line,
                   "\nruns a second across the copies, the median over the rounds' "
                   "windows [95 % interval]:\n");
    for (std::int32_t lane = 0; lane < lane_count; ++lane) {
        runner::Rates rates;
        rates.copies = lanes[lane];
        rates.windows = finished_rounds;
        rates.runs = lane_runs[lane];
        rates.good = lane_good[lane];
        // The first lane's rates are what the others are compared with; that lane itself gets a
        // null pointer instead, as it has nothing to be compared with.
        runner::lane_rates(rates, lane_rate[lane], lane_has[lane],
                           lane == 0 ? nullptr : lane_rate[0], lane_has[0], finished_rounds,
                           rate_scratch);
        runner::append(line, "  ");
        runner::append_rates(line, rates);
    }
    say(runner::view(line));
    if (!saved) {
        return {exit_user_error, true};
    }
    if (stop != 0) {
        return {exit_stopped, false};
    }
    const std::int32_t code = send_or_tell(options, token, document_whole);
    // The document is sent, or the lines printed, even when runs failed; the failed runs then
    // decide the exit status, whatever the upload gave. A session cut short by a failed start
    // comes here too, with its document marked interrupted.
    return {stream.failed > 0 ? exit_failed_runs : code, true};
}

std::int32_t send_or_tell(const runner::Options& options, std::string_view token,
                          std::string_view document_whole) {
    if (!options.upload_url.empty()) {
        return upload(options, token, document_path, document_whole);
    }
    Buffer line{line_storage, sizeof line_storage};
    // Given as a whole path, as the document is, so that the printed lines also work from another
    // folder.
    const std::string_view token_whole =
        options.token_file.empty()
            ? std::string_view()
            : full_path(options.token_file, full_token_storage, sizeof full_token_storage);
    runner::append(line, "upload it with primebench-runner.exe --upload URL");
    if (!token_whole.empty()) {
        runner::append(line, " --token-file \"");
        runner::append(line, token_whole);
        runner::append(line, "\"");
    }
    runner::append(line, " --send \"");
    runner::append(line, document_whole);
    runner::append(line, "\", or in cmd:\n");
    runner::upload_command(line, document_whole, {}, token_whole);
    runner::append(line, "\nor in PowerShell:\n");
    runner::powershell_command(line, document_whole, {}, token_whole);
    runner::append(line, "\n(URL: the results service's address)\n");
    if (token_file_marked) {
        runner::append(line,
                       "(the token file begins with a byte-order mark, which the cmd line "
                       "would send as part of the token: the runner's own line and "
                       "PowerShell's leave it out)\n");
    }
    say(runner::view(line));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Tested before anything else, so that the spinning process only spins: it must not read
    // options, create a document or measure a clock in turn.
    if (argc == 2 && std::wstring_view(argv[1]) == clock_argument) {
        return spin_for_the_clock();
    }
    // The arguments as UTF-8, for the parts that know no Windows.
    Buffer arguments{argument_storage, sizeof argument_storage};
    std::int32_t count = 0;
    for (std::int32_t k = 1; k < argc && count < max_arguments; ++k) {
        // The pointers lead into argument_storage, which is fixed and only grows at its end, so
        // earlier ones stay valid while later arguments are added.
        argument_pointers[count++] = arguments.data + arguments.size;
        append_wide(arguments, argv[k]);
        // The length is given because a view made from "\0" alone would be empty, and the
        // arguments would run into one another.
        runner::append(arguments, std::string_view("\0", 1));
    }
    if (argc - 1 > max_arguments || arguments.overflow) {
        return finish(user_error("too many arguments (see --help)"));
    }
    runner::Options options;
    Buffer error{line_storage, sizeof line_storage - 1};
    if (!runner::parse_options(count, argument_pointers, options, error)) {
        runner::append(error, "\n");
        write_to(STD_ERROR_HANDLE, runner::view(error));
        return finish(exit_user_error);
    }
    if (options.help) {
        say(usage);
        return finish(0);
    }
    std::string_view token;
    // Looked for before any run, so that a missing or unreadable token shows at once and not after
    // the whole session.
    if (!options.upload_url.empty() && !find_token(options, token)) {
        return finish(exit_user_error);
    }
    if (options.upload_url.empty() && !options.token_file.empty() && !find_token(options, token)) {
        return finish(exit_user_error);  // the printed line would send no token
    }
    if (!options.send.empty()) {
        if (!widen(options.send, document_path, path_chars)) {
            return finish(user_error("--send ", options.send, ": cannot be read"));
        }
        return finish(upload(options, token, document_path,
                             full_path(options.send, send_path_storage, sizeof send_path_storage)));
    }

    // The program beside this one.
    const DWORD own = GetModuleFileNameW(nullptr, program_path, path_chars);
    // 0 is a failure, and a result equal to the room means that the path was cut.
    if (own == 0 || own >= path_chars) {
        return finish(user_error("cannot find this program's own folder"));
    }
    // Runs up to and including `own`, so that the NUL is copied as well.
    for (DWORD k = 0; k <= own; ++k) {
        own_path[k] = program_path[k];
    }
    // Ends just behind the last separator: for C:\pb\a.exe it is 6, and the program's name is
    // written from there, its NUL included.
    std::size_t slash = own;
    while (slash > 0 && program_path[slash - 1] != L'\\' && program_path[slash - 1] != L'/') {
        --slash;
    }
    constexpr wchar_t program_name[] = L"primebench.exe";
    if (slash + sizeof program_name / sizeof(wchar_t) > path_chars) {
        return finish(user_error("this program's folder has too long a name"));
    }
    for (std::size_t k = 0; k < sizeof program_name / sizeof(wchar_t); ++k) {
        program_path[slash + k] = program_name[k];
    }
    const DWORD attributes = GetFileAttributesW(program_path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        Buffer where{host_storage, sizeof host_storage};
        append_wide(where, program_path);
        return finish(user_error("no program ", runner::view(where),
                                 ": run primebench-runner.exe from the folder its archive "
                                 "unpacks to"));
    }
    SYSTEMTIME now{};
    GetSystemTime(&now);
    std::string_view output = options.output;
    HANDLE document = INVALID_HANDLE_VALUE;
    // A new file: an earlier session's document is never overwritten.
    for (std::int32_t attempt = 1; attempt <= max_name_attempts; ++attempt) {
        output = options.output.empty() ? default_output(now, attempt) : options.output;
        if (!widen(output, document_path, path_chars)) {
            return finish(user_error("--output: the name is not UTF-8"));
        }
        // CREATE_NEW tests and creates in one step, so of two sessions that try the same name only
        // one gets it. The other goes on to the next default name; a name given with --output is
        // tried once.
        document = CreateFileW(document_path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (document != INVALID_HANDLE_VALUE || !options.output.empty() ||
            GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (document == INVALID_HANDLE_VALUE) {
        return finish(user_error(output, GetLastError() == ERROR_FILE_EXISTS
                                             ? ": exists already; name another "
                                               "with --output FILE"
                                             : ": cannot be created"));
    }
    const std::string_view document_whole =
        full_path(output, full_document_storage, sizeof full_document_storage);

    // Mostly views into the fixed storage above, filled in here before the first document is
    // written; `records` is filled as the runs go.
    runner::Session session;
    read_processor(session.facts);
    read_system(session.facts);
    session.machine_name = options.machine.empty() ? session.facts.host : options.machine;
    if (session.machine_name.empty()) {
        session.machine_name = "windows";
    }
    session.date = date_of(now);
    session.runs = options.runs;
    session.warmups = options.warmups;
    session.program = "primebench.exe";
    session.sha256 = program_sha256();
    session.records = records;
    session.uuid = make_uuid() ? std::string_view(uuid_storage, 36) : std::string_view();
    session.all_copies = options.all_copies;
    // 0 means a session of single runs; anything above it takes the way through run_copies.
    session.copies = options.all_copies ? usable_cpus() : options.copies;
    session.window_seconds = options.window_seconds;

    Child child{};
    QueryPerformanceFrequency(&child.frequency);
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    wchar_t folder[MAX_PATH + 1];
    const bool has_temporary = GetTempPathW(MAX_PATH + 1, folder) != 0 &&
                               GetTempFileNameW(folder, L"pbr", 0, temporary_path) != 0;
    child.output = has_temporary
                       ? CreateFileW(temporary_path, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inherited, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)
                       : INVALID_HANDLE_VALUE;
    child.nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    // Both events must exist before the handler is registered below, as it sets one and waits for
    // the other.
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    written_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (session.uuid.empty() || child.output == INVALID_HANDLE_VALUE ||
        child.nul == INVALID_HANDLE_VALUE || stop_event == nullptr || written_event == nullptr) {
        CloseHandle(document);
        DeleteFileW(document_path);
        return finish(
            user_error("cannot set up the runs (random numbers, a temporary file, events)"));
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // Measured before the first run, so the spinning process does not compete with one for the
    // processor.
    session.cpu_time_resolution = measure_cpu_clock(child);
    if (session.copies > 0) {
        const CopiesEnd end =
            run_copies(options, session, child, document, output, document_whole, token);
        return end.pause ? finish(end.code) : end.code;
    }

    Buffer line{line_storage, sizeof line_storage};
    append_opening(line, options, session, "runs");
    runner::append(line, "\n");
    say(runner::view(line));

    const std::int32_t total = options.warmups + options.runs;
    std::int32_t failed = 0;
    bool cannot_start = false;
    DWORD start_error = 0;
    for (std::int32_t k = 0; k < total && !stopped(); ++k) {
        // The record behind the last counted one. It is counted only once the run was recorded, so
        // a run that was stopped leaves its place unused.
        runner::Record& record = records[session.record_count];
        record.round = k < options.warmups ? 0 : k - options.warmups + 1;
        const RunEnd end = run_once(child, record);
        if (end == RunEnd::cannot_start) {
            // Read right after the call, before anything else can change it; run_once has kept it
            // for this.
            start_error = GetLastError();
            cannot_start = true;
            break;
        }
        if (end == RunEnd::stopped) {
            break;
        }
        ++session.record_count;
        // Warm-ups that fail count here too, and so they also lead to the exit status for failed
        // runs.
        failed += record.checked.ok ? 0 : 1;
        say_run(record, record.round == 0 ? k + 1 : record.round,
                record.round == 0 ? options.warmups : options.runs);
        // Written after each run, marked interrupted until the last: whatever ends
        // this process, the runs done are on the disk.
        write_file(document, session);
    }
    // The warm-ups come first, so the last record alone tells whether a timed run was done.
    const bool timed = session.record_count > 0 && records[session.record_count - 1].round > 0;
    if (cannot_start && session.record_count == 0) {
        CloseHandle(document);
        DeleteFileW(document_path);
        Buffer code{host_storage, sizeof host_storage};
        runner::append_number(code, start_error);
        return finish(user_error("cannot start primebench.exe (Windows error ", runner::view(code),
                                 "): is it the program of this archive?"));
    }
    const LONG stop = InterlockedCompareExchange(&stop_kind, 0, 0);
    if (stop != 0 && !timed) {
        // Warm-ups alone tell nothing of the machine's speed: no document to send.
        CloseHandle(document);
        DeleteFileW(document_path);
        SetEvent(written_event);
        say_stopped_early(stop, "run");
        return exit_stopped;
    }
    // With runs already recorded, a failed start keeps the document like a stop does: it is marked
    // interrupted, but the session then goes on to the upload.
    session.complete = stop == 0 && !cannot_start;
    session.stopped_by = stop_names[stop];
    const bool saved = write_file(document, session);
    CloseHandle(document);
    // Set only after the file is closed, since for a closed console Windows may end the process as
    // soon as the handler returns.
    SetEvent(written_event);

    line = Buffer{line_storage, sizeof line_storage};
    if (!session.complete) {
        append_interrupted(line, stop, "the runs done are kept");
    }
    std::int32_t good = 0;
    std::int32_t timed_runs = 0;
    for (std::int32_t k = 0; k < session.record_count; ++k) {
        if (records[k].round > 0) {
            ++timed_runs;
            if (records[k].checked.ok) {
                // The figure is worked out from the good timed runs only, while timed_runs counts
                // the failed ones too: of 10 timed runs with 2 failed, it gets 8 values and the
                // number 10.
                printed_storage[good++] = records[k].checked.printed_seconds;
            }
        }
    }
    runner::append_number(line, session.record_count);
    runner::append(line, " runs, ");
    append_failed_and_where(line, failed, saved, output);
    runner::append(line, "\n");
    runner::append_figure(line, runner::session_figure(printed_storage, good), timed_runs);
    say(runner::view(line));
    if (!saved) {
        return finish(exit_user_error);
    }
    // Returns without finish(), so a stop is not followed by a wait for Enter.
    if (!session.complete && stop != 0) {
        return exit_stopped;
    }
    const std::int32_t sent = send_or_tell(options, token, document_whole);
    return finish(failed > 0 ? exit_failed_runs : sent);
}
