#include "explain.h"

#include "diag_log.h"
#include "explain_logon.h"
#include "module_log_lines.h"
#include "platform.h"
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// No line the module writes comes near this; a longer one is not its.
enum { MODULE_LINE_MAX = 8192 };

// What the first bytes of a compressed file say it is; null for others.
const char* compressed(const char* data, std::size_t size)
{
    const auto begins = [&](const char* magic, std::size_t n) { return size >= n && std::memcmp(data, magic, n) == 0; };
    if (begins("\x1f\x8b", 2))
        return "gzip-compressed";
    if (begins("BZh", 3))
        return "bzip2-compressed";
    if (begins("\xfd" "7zXZ\0", 6))
        return "xz-compressed";
    if (begins("\x28\xb5\x2f\xfd", 4))
        return "zstd-compressed";
    return nullptr;
}

}  // namespace

int explain_log(const explain_request& q, std::string& out, std::string& err, admin_flush flush)
{
    const bool from_stdin = q.path == "-";
    const std::string name = from_stdin ? std::string("standard input") : log_value(q.path);
    std::FILE* file = nullptr;
    if (from_stdin) {
        plat_stdin_binary();
        file = stdin;
    } else {
        file = plat_open_regular_binary(q.path.c_str());
    }
    if (!file) {
        err += "tarvolin_admin: the log " + name + " cannot be read (missing, no right to read it, or "
               "not a regular file)\n";
        return 1;
    }
    const bool filtered = q.since || q.user || q.refused;
    stamp_reader stamps;
    // The logon whose lines are still coming, when `open`; each one is
    // reported when the next begins or the log ends.
    logon current{};
    bool open = false;
    explain_scratch scratch;
    scratch.placer.offset = q.utc_offset;
    std::size_t number = 0, foreign = 0, long_lines = 0, logons = 0, shown_logons = 0;
    bool stopped = false;
    const auto flush_out = [&]() {
        if (flush && !out.empty() && !flush(out))
            stopped = true;
    };
    // The answer goes out a few logons at a time, and a log piped in, which
    // may still be growing, also before each wait for more of it: a logon
    // is out as soon as its lines are complete.
    const auto report_current = [&]() {
        if (!open)
            return;
        open = false;
        ++logons;
        // The verdict first: it may place the check's stamp (stamp_placer).
        const verdict v = verdict_from_lines(current, scratch);
        current.time = place_stamp(scratch.placer, current.fields);
        if (passes_filters(q, current, scratch)) {
            if (!q.refused || std::strcmp(v.verdict, "accepted") != 0) {
                if (q.json)
                    out += shown_logons ? ",\n " : "[";
                else if (!q.json_lines && shown_logons)
                    out += '\n';
                write_logon(out, q.json || q.json_lines, current, logons, v, scratch);
                if (q.json_lines)
                    out += '\n';
                ++shown_logons;
            }
        }
        if (out.size() >= 65536)
            flush_out();
    };
    // One line, its line end left out.
    const auto end_line = [&](std::string_view line) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        module_line m;
        stamp_fields fields{};
        if (!parse_line(line, &m) || !read_stamp(stamps, m.stamp, &fields)) {
            ++foreign;
        } else if (m.function == MODULE_LOG_SUBMIT && m.message == MODULE_LINE_REQUEST) {
            report_current();
            start_logon(current, number, m.stamp, fields);
            open = true;
        } else if (!open || !read_logon_line(current, m, fields)) {
            ++(open ? current.not_understood : foreign);
        }
    };
    // A line longer than any of the module's is counted, never kept.
    const auto long_line = [&]() {
        ++number;
        ++long_lines;
    };
    // The line that a read's end cut, and whether it is already too long to
    // be the module's: at most MODULE_LINE_MAX bytes of it are kept.
    std::string line;
    bool too_long = false;
    const auto end_kept_line = [&]() {
        if (too_long)
            long_line();
        else
            end_line(line);
        line.clear();
        too_long = false;
    };
    std::vector<char> chunk(std::max<std::size_t>(q.read_size, 1));
    long got = 0;
    bool first = true, zero_byte = false;
    while (!stopped && (got = plat_read_some(file, chunk.data(), chunk.size())) > 0) {
        const std::size_t n = static_cast<std::size_t>(got);
        const char* const data = chunk.data();
        // A compressed log is refused before anything is said of it; a log
        // the module wrote holds no zero byte (it escapes every control
        // character), so a file with one and no logon is not a log at all.
        if (first) {
            first = false;
            if (const char* what = compressed(data, n)) {
                if (!from_stdin)
                    std::fclose(file);
                err += "tarvolin_admin: " + name + " is " + what + ", not a log: zcat, bzcat, xzcat or zstdcat "
                       "it into tarvolin_admin explain -\n";
                return 1;
            }
        }
        zero_byte = zero_byte || std::memchr(data, 0, n) != nullptr;
        // Each line whole inside this read is read where it lies; only the
        // one that the read's end cuts is kept, to be joined to the rest.
        for (std::size_t i = 0; i < n && !stopped;) {
            const char* at = static_cast<const char*>(std::memchr(data + i, '\n', n - i));
            const std::size_t end = at ? static_cast<std::size_t>(at - data) : n;
            if (at && line.empty() && !too_long) {
                if (end - i > MODULE_LINE_MAX)
                    long_line();
                else
                    end_line(std::string_view(data + i, end - i));
            } else {
                const std::size_t room = MODULE_LINE_MAX - line.size();
                line.append(data + i, std::min(room, end - i));
                too_long = too_long || end - i > room;
                if (at)
                    end_kept_line();
            }
            i = end + 1;
        }
        if (from_stdin)
            flush_out();
    }
    const bool failed = got < 0;
    if (!from_stdin)
        std::fclose(file);
    if (stopped)
        return 1;
    if (!line.empty() || too_long)
        end_kept_line();
    report_current();
    if (failed) {
        err += "tarvolin_admin: reading the log " + name + " failed\n";
        return 1;
    }
    if (!logons && zero_byte) {
        err += "tarvolin_admin: " + name + " is binary (it holds zero bytes), not a log\n";
        return 1;
    }
    if (q.json) {
        out += (shown_logons ? "" : "[") + std::string("]\n");
    } else if (!q.json_lines) {
        out += (shown_logons ? "\n" : "") + count_of(filtered ? shown_logons : logons, "logon") +
               (filtered ? " of " + std::to_string(logons) + " shown" : std::string()) + "; time stamps read as " +
               offset_words(q.utc_offset) + "\n";
        if (foreign || long_lines)
            out += count_of(foreign + long_lines, "line") + " skipped: not written by the gateway module" +
                   (long_lines ? " (" + std::to_string(long_lines) + " longer than any of its lines)" : "") + "\n";
    }
    if (!logons) {
        err += "tarvolin_admin: " + name + " holds no logon of the gateway module (no \"" +
               std::string(MODULE_LINE_REQUEST) + "\" line)\n";
        return 1;
    }
    return 0;
}
