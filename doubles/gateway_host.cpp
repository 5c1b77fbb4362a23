// A gateway host double: loads the authentication module by its file name,
// resolves its four entry points by name, and calls them the way the ITS host
// does, with a parameter lookup that answers from the command line.
//
//   gateway_host LIBRARY ACTION...
//     --param NAME=VALUE     set a host parameter (ASCII; \uXXXX for any UTF-16 unit)
//     --unset NAME           remove it
//     --skip WORD            the word behind the eighth argument (default 0)
//     --logon LOGIN PASSWORD one XGDKExtSubmit; prints "submit=R status=S"
//     --null-logon           XGDKExtSubmit with null user and password pointers
//     --parallel THREADS CALLS LOGIN PASSWORD OTHER_LOGIN
//                            THREADS threads of CALLS logons each, alternately as
//                            LOGIN (expected 0) and OTHER_LOGIN (expected 4);
//                            prints "parallel calls=N wrong=W"
//     --race-life THREADS CALLS LOGIN PASSWORD
//                            THREADS threads of CALLS logons each, every thread
//                            with a host of its own whose ~kx_auth_token_max_life
//                            is 0 (even threads, expected 4) or 10 (odd, expected
//                            0); prints "race calls=N wrong=W"
//     --serve                logons from standard input, one "LOGIN<TAB>PASSWORD"
//                            a line, each answered by a "submit=R status=S" line
//     --serve-threads N      as the gateway host serves: N worker threads call
//                            XGDKExtSubmit at once for logons from standard
//                            input, one "ID<TAB>LOGIN<TAB>PASSWORD" a line, each
//                            answered by an "ID submit=R status=S" line as soon
//                            as its call returns (so in any order); a line
//                            without a tab is answered "ID bad-request"
//     --deny-writes FILE     (Windows) holds FILE open for the rest of the run
//                            with a share mode that lets others only read it,
//                            as a process that holds a file may; prints
//                            "deny-writes=1" (0 when it cannot be opened)
//     --signals              prints "signals SIGXFSZ=D SIGPIPE=D", each D
//                            "default", "ignored" or "caught": the host's own
//                            dispositions, which the module must leave alone
//                            ("signals none" on Windows)
// It prints "init=R word=W" after loading and "free=R shutdown=R" at the end.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define HOST_STDCALL __stdcall
#define HOST_CDECL __cdecl
#else
#include <csignal>
#include <dlfcn.h>
#define HOST_STDCALL
#define HOST_CDECL
#endif

namespace {

typedef std::uintptr_t word;
typedef const char16_t*(HOST_CDECL* lookup_fn)(word context, const char16_t* name, word eight);

struct host_interface {
    word context;
    lookup_fn lookup;
    word reserved[6];  // the host's further fields, which the module does not read
};

typedef std::int32_t(HOST_STDCALL* init_fn)(std::uint32_t*);
typedef std::int32_t(HOST_STDCALL* submit_fn)(word, const host_interface*, const char16_t*, const char16_t*, word,
                                              word, std::uint32_t*, const std::uint32_t*);
typedef std::int32_t(HOST_STDCALL* free_fn)(word, word);
typedef std::int32_t(HOST_STDCALL* shutdown_fn)(word);

struct host_state {
    std::map<std::u16string, std::u16string> params;
    std::atomic<long> bad_lookups{0};
};

const char16_t* HOST_CDECL lookup(word context, const char16_t* name, word eight)
{
    host_state* host = reinterpret_cast<host_state*>(context);
    if (eight != 8)
        ++host->bad_lookups;
    auto it = host->params.find(name);
    return it == host->params.end() ? nullptr : it->second.c_str();
}

std::u16string widen(const std::string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
            out += static_cast<char16_t>(std::strtoul(text.substr(i + 2, 4).c_str(), nullptr, 16));
            i += 5;
        } else {
            out += static_cast<char16_t>(static_cast<unsigned char>(text[i]));
        }
    }
    return out;
}

void* load(const char* path)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(path));
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

void* symbol(void* library, const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

#if !defined(_WIN32)
const char* disposition(int signal_number)
{
    struct sigaction now {};
    if (sigaction(signal_number, nullptr, &now) != 0)
        return "unknown";
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL)
        return "default";
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN)
        return "ignored";
    return "caught";
}
#endif

void unload(void* library)
{
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: gateway_host LIBRARY ACTION...\n");
        return 2;
    }
    void* library = load(argv[1]);
    if (!library) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 3;
    }
    auto init = reinterpret_cast<init_fn>(symbol(library, "XGDKExtInitModule"));
    auto submit = reinterpret_cast<submit_fn>(symbol(library, "XGDKExtSubmit"));
    auto free_context = reinterpret_cast<free_fn>(symbol(library, "XGDKExtFreeContext"));
    auto shutdown = reinterpret_cast<shutdown_fn>(symbol(library, "XGDKExtShutdown"));
    if (!init || !submit || !free_context || !shutdown) {
        std::fprintf(stderr, "entry point missing\n");
        return 3;
    }

    host_state host;
    host_interface iface{reinterpret_cast<word>(&host), lookup, {0, 0, 0, 0, 0, 0}};
    std::uint32_t skip = 0;

    std::uint32_t init_word = 0xffffffffu;
    const std::int32_t init_result = init(&init_word);
    std::printf("init=%d word=%u\n", static_cast<int>(init_result), static_cast<unsigned>(init_word));

    auto logon = [&](const std::u16string& user, const std::u16string& password, bool null_strings) {
        std::uint32_t status = 0xffffffffu;
        const std::int32_t r = submit(0x11111111, &iface, null_strings ? nullptr : user.c_str(),
                                      null_strings ? nullptr : password.c_str(), 0x55555555, 0x66666666, &status,
                                      &skip);
        std::printf("submit=%d status=%u\n", static_cast<int>(r), static_cast<unsigned>(status));
        std::fflush(stdout);
    };

    for (int i = 2; i < argc; ++i) {
        const std::string action = argv[i];
        auto need = [&](int n) {
            if (i + n >= argc) {
                std::fprintf(stderr, "%s needs %d arguments\n", action.c_str(), n);
                std::exit(2);
            }
        };
        if (action == "--param") {
            need(1);
            const std::string pair = argv[++i];
            const std::size_t eq = pair.find('=');
            host.params[widen(pair.substr(0, eq))] = eq == std::string::npos ? u"" : widen(pair.substr(eq + 1));
        } else if (action == "--unset") {
            need(1);
            host.params.erase(widen(argv[++i]));
        } else if (action == "--skip") {
            need(1);
            skip = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (action == "--logon") {
            need(2);
            logon(widen(argv[i + 1]), widen(argv[i + 2]), false);
            i += 2;
        } else if (action == "--null-logon") {
            logon(u"", u"", true);
        } else if (action == "--parallel") {
            need(5);
            const int threads = std::atoi(argv[i + 1]);
            const int calls = std::atoi(argv[i + 2]);
            const std::u16string good = widen(argv[i + 3]), password = widen(argv[i + 4]),
                                 other = widen(argv[i + 5]);
            i += 5;
            std::atomic<long> wrong{0};
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    for (int c = 0; c < calls; ++c) {
                        const bool as_good = (t + c) % 2 == 0;
                        std::uint32_t status = 0xffffffffu;
                        const std::int32_t r = submit(0, &iface, (as_good ? good : other).c_str(), password.c_str(),
                                                      0, 0, &status, &skip);
                        if (r != (as_good ? 0 : 4) || status != 0)
                            ++wrong;
                    }
                });
            }
            for (auto& th : pool)
                th.join();
            std::printf("parallel calls=%d wrong=%ld\n", threads * calls, wrong.load());
        } else if (action == "--race-life") {
            need(4);
            const int threads = std::atoi(argv[i + 1]);
            const int calls = std::atoi(argv[i + 2]);
            const std::u16string login = widen(argv[i + 3]), password = widen(argv[i + 4]);
            i += 4;
            std::atomic<long> wrong{0};
            std::vector<host_state> hosts(static_cast<std::size_t>(threads > 0 ? threads : 0));
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                hosts[t].params = host.params;
                hosts[t].params[u"~kx_auth_token_max_life"] = t % 2 ? u"10" : u"0";
                pool.emplace_back([&, t] {
                    const host_interface own{reinterpret_cast<word>(&hosts[t]), lookup, {0, 0, 0, 0, 0, 0}};
                    for (int c = 0; c < calls; ++c) {
                        std::uint32_t status = 0xffffffffu;
                        const std::int32_t r = submit(0, &own, login.c_str(), password.c_str(), 0, 0, &status, &skip);
                        if (r != (t % 2 ? 0 : 4) || status != 0)
                            ++wrong;
                    }
                });
            }
            for (auto& th : pool)
                th.join();
            std::printf("race calls=%d wrong=%ld\n", threads * calls, wrong.load());
        } else if (action == "--deny-writes") {
            need(1);
            const char* path = argv[++i];
#if defined(_WIN32)
            const HANDLE held = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            std::printf("deny-writes=%d\n", held != INVALID_HANDLE_VALUE ? 1 : 0);
#else
            std::fprintf(stderr, "--deny-writes %s: share modes are Windows's\n", path);
            return 2;
#endif
            std::fflush(stdout);
        } else if (action == "--signals") {
#if defined(_WIN32)
            std::printf("signals none\n");
#else
            std::printf("signals SIGXFSZ=%s SIGPIPE=%s\n", disposition(SIGXFSZ), disposition(SIGPIPE));
#endif
            std::fflush(stdout);
        } else if (action == "--serve") {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const std::size_t tab = line.find('\t');
                logon(widen(line.substr(0, tab)), tab == std::string::npos ? u"" : widen(line.substr(tab + 1)),
                      false);
            }
        } else if (action == "--serve-threads") {
            need(1);
            const long threads = std::strtol(argv[++i], nullptr, 10);
            if (threads < 1 || threads > 256) {
                std::fprintf(stderr, "--serve-threads takes 1 to 256 threads\n");
                return 2;
            }
            struct job {
                std::string id;
                std::u16string login, password;
            };
            std::mutex queue_lock, out_lock;
            std::condition_variable queued;
            std::deque<job> jobs;
            bool ended = false;
            auto answer = [&](const std::string& line) {
                std::lock_guard<std::mutex> hold(out_lock);
                std::fputs(line.c_str(), stdout);
                std::fflush(stdout);
            };
            std::vector<std::thread> pool;
            for (long t = 0; t < threads; ++t) {
                pool.emplace_back([&] {
                    for (;;) {
                        job next;
                        {
                            std::unique_lock<std::mutex> hold(queue_lock);
                            queued.wait(hold, [&] { return ended || !jobs.empty(); });
                            if (jobs.empty())
                                return;
                            next = std::move(jobs.front());
                            jobs.pop_front();
                        }
                        std::uint32_t status = 0xffffffffu;
                        const std::int32_t r = submit(0x11111111, &iface, next.login.c_str(), next.password.c_str(),
                                                      0x55555555, 0x66666666, &status, &skip);
                        answer(next.id + " submit=" + std::to_string(r) + " status=" + std::to_string(status) + "\n");
                    }
                });
            }
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const std::size_t tab = line.find('\t');
                if (tab == std::string::npos) {
                    answer(line + " bad-request\n");
                    continue;
                }
                const std::size_t second = line.find('\t', tab + 1);
                job next{line.substr(0, tab),
                         widen(line.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1)),
                         second == std::string::npos ? u"" : widen(line.substr(second + 1))};
                {
                    std::lock_guard<std::mutex> hold(queue_lock);
                    jobs.push_back(std::move(next));
                }
                queued.notify_one();
            }
            // The end of the input: the logons queued so far are still answered.
            {
                std::lock_guard<std::mutex> hold(queue_lock);
                ended = true;
            }
            queued.notify_all();
            for (auto& th : pool)
                th.join();
        } else {
            std::fprintf(stderr, "unknown action %s\n", action.c_str());
            return 2;
        }
    }

    const std::int32_t freed = free_context(0, 0);
    const std::int32_t shut = shutdown(0);
    std::printf("free=%d shutdown=%d\n", static_cast<int>(freed), static_cast<int>(shut));
    if (host.bad_lookups)
        std::printf("lookups without 8: %ld\n", host.bad_lookups.load());
    unload(library);
    return 0;
}
