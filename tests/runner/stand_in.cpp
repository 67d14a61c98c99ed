// Stands in for primebench.exe beside the runner in its tests, as
// STAND_IN_MODE says:
//   (unset)         runs and exits 0 but prints a wrong count;
//   sleepy          a good run of 30 ms on the processor, but its third run in
//                   this folder also sleeps 50 ms (a pause the machine made);
//   spawn-and-exit  starts a copy of itself that lingers, then ends;
//   spawn-and-hang  starts one, then never ends;
//   linger          sleeps two minutes;
//   quick           a good run of 20 ms on the processor;
//   third-wrong     the same, but the third run in this folder prints a wrong count;
//   long-later      the same, until a file long.txt is in this folder: then it says
//                   so in a file sleeping-PID.txt and sleeps two minutes.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string_view>

namespace {

constexpr DWORD linger_ms = 120'000;
constexpr DWORD pause_ms = 50;
constexpr double busy_seconds = 0.030;
constexpr double quick_seconds = 0.020;
constexpr std::int32_t sleeping_run = 3;
constexpr std::int32_t wrong_run = 3;
constexpr DWORD mode_chars = 64;

void busy_for(double seconds) {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER start{};
    LARGE_INTEGER now{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    do {
        QueryPerformanceCounter(&now);
    } while (static_cast<double>(now.QuadPart - start.QuadPart) <
             seconds * static_cast<double>(frequency.QuadPart));
}

// This run's number in the folder, counted in a file beside it.
std::int32_t next_run() {
    std::int32_t count = 0;
    if (std::FILE* file = std::fopen("stand-in-runs.txt", "r")) {
        if (std::fscanf(file, "%d", &count) != 1) {
            count = 0;
        }
        std::fclose(file);
    }
    ++count;
    if (std::FILE* file = std::fopen("stand-in-runs.txt", "w")) {
        std::fprintf(file, "%d\n", count);
        std::fclose(file);
    }
    return count;
}

// This run's number in the folder when copies run at once: the first file run-N.txt
// it alone creates.
std::int32_t claimed_run() {
    for (std::int32_t number = 1;; ++number) {
        wchar_t name[mode_chars];
        std::swprintf(name, mode_chars, L"run-%d.txt", number);
        const HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return number;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return 0;
        }
    }
}

void start_lingering_copy() {
    wchar_t own[MAX_PATH];
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    SetEnvironmentVariableW(L"STAND_IN_MODE", L"linger");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(own, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

}  // namespace

int main() {
    char storage[mode_chars] = {};
    const DWORD length = GetEnvironmentVariableA("STAND_IN_MODE", storage, mode_chars);
    const std::string_view mode(storage, length < mode_chars ? length : 0);
    if (mode == "linger") {
        Sleep(linger_ms);
        return 0;
    }
    if (mode == "spawn-and-exit" || mode == "spawn-and-hang") {
        start_lingering_copy();
        if (mode == "spawn-and-hang") {
            Sleep(INFINITE);
        }
        std::printf("Prime Count: 5761455\nTime: 0.001000 seconds\n");
        return 0;
    }
    if (mode == "quick" || mode == "third-wrong" || mode == "long-later") {
        if (mode == "long-later" && GetFileAttributesW(L"long.txt") != INVALID_FILE_ATTRIBUTES) {
            char name[mode_chars];
            std::snprintf(name, sizeof name, "sleeping-%lu.txt", GetCurrentProcessId());
            if (std::FILE* file = std::fopen(name, "w")) {
                std::fclose(file);
            }
            Sleep(linger_ms);
        }
        busy_for(quick_seconds);
        const bool wrong = mode == "third-wrong" && claimed_run() == wrong_run;
        std::printf("Prime Count: %s\nTime: 0.020000 seconds\n", wrong ? "5761454" : "5761455");
        return 0;
    }
    if (mode == "sleepy") {
        busy_for(busy_seconds);
        if (next_run() == sleeping_run) {
            Sleep(pause_ms);
        }
        std::printf("Prime Count: 5761455\nTime: 0.030000 seconds\n");
        return 0;
    }
    std::printf("Prime Count: 5761454\n");
    std::printf("Time: 0.050000 seconds\n");
    return 0;
}
