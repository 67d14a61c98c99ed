// Stands in for primebench.exe beside the runner in its tests: a program
// that runs and exits 0 but prints a wrong count.
#include <cstdio>

int main() {
    std::printf("Prime Count: 5761454\n");
    std::printf("Time: 0.050000 seconds\n");
    return 0;
}
