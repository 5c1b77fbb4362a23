// A many-threaded writer of the diagnostic log, for the tests that run many
// of them at once against one log.
//
//   log_writer PATH PROCESS THREADS APPENDS [PAUSE_US]
//
// Each of THREADS threads makes APPENDS calls as the gateway module makes
// one: it opens the log PATH, adds a group of 3 to 6 lines and closes it,
// then rests PAUSE_US microseconds. Line L of the group of call N of thread
// T reads "p=PROCESS t=T n=N line=L/COUNT " and then a filler of "x" whose
// length varies with N and L. At the end each thread prints
// "PROCESS T RESULTS", where RESULTS has one character for each call in its
// order: "1" when the close reported every line written, "0" otherwise.
#include "diag_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: log_writer PATH PROCESS THREADS APPENDS [PAUSE_US]\n");
        return 2;
    }
    const char* path = argv[1];
    const int process = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    const int appends = std::atoi(argv[4]);
    const int pause_us = argc > 5 ? std::atoi(argv[5]) : 0;
    if (threads < 1 || threads > 64 || appends < 1)
        return 2;
    std::vector<std::string> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::string& mine = results[static_cast<std::size_t>(t)];
            for (int n = 0; n < appends; ++n) {
                diag_log log = diag_log_off();
                bool whole = diag_log_open(&log, path);
                const int count = 3 + n % 4;
                for (int line = 1; line <= count; ++line) {
                    const std::string filler(static_cast<std::size_t>((n * 7 + line * 13) % 251), 'x');
                    diag_log_line(&log, "writer", "p=%d t=%d n=%d line=%d/%d %s", process, t, n, line, count,
                                  filler.c_str());
                }
                whole = diag_log_close(&log) && whole;
                mine += whole ? '1' : '0';
                if (pause_us > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            }
        });
    }
    for (auto& th : pool)
        th.join();
    for (int t = 0; t < threads; ++t)
        std::printf("%d %d %s\n", process, t, results[static_cast<std::size_t>(t)].c_str());
    return 0;
}
