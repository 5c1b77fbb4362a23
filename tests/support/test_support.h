// Helpers shared by the unit tests: published vector files, hex, files.
#ifndef TARVOLIN_TEST_SUPPORT_H
#define TARVOLIN_TEST_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Path of a file under the published vectors folder (../shared/vectors).
std::string vector_path(const std::string& name);

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

std::vector<std::uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::uint8_t* data, std::size_t length);
std::string to_hex(const std::vector<std::uint8_t>& data);

// Lines of a file without their CR LF or LF.
std::vector<std::string> read_lines(const std::string& path);

// The cases of a vector file of TAB-separated pairs: lines starting with "#"
// and lines without a TAB are left out.
std::vector<std::pair<std::string, std::string>> read_tsv_pairs(const std::string& path);

// One record of a NIST CAVS .rsp file: its section and its NAME = value lines.
struct rsp_record {
    bool encrypt;  // [ENCRYPT] section, else [DECRYPT]
    std::map<std::string, std::string> fields;
};
std::vector<rsp_record> read_rsp(const std::string& path);

// One known answer of a hash or HMAC vector file.
struct known_answer {
    std::vector<std::uint8_t> key;  // HMAC only
    std::vector<std::uint8_t> message;
    std::string digest;  // lower-case hex
};
// The "Len = " records of a CAVS or RFC 4231 file: Len counts message bits,
// and a Msg of "00" with Len 0 is the empty message.
std::vector<known_answer> read_known_answers(const std::string& path);

// `count` units of `fill` that end where an unreadable page begins, so that
// a read of one unit past them faults. They stay for the rest of the run.
char16_t* guarded_units(std::size_t count, char16_t fill);

// The seed of a test's random inputs: the decimal number in the environment
// variable TARVOLIN_TEST_SEED when it is set, else a new one. It is printed
// with the test's name, so that a failing run can be replayed with
// TARVOLIN_TEST_SEED=N; a value that is not a number fails the test.
unsigned test_seed();

// A new empty directory for one test; removed by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& path);

#endif
