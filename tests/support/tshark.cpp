/*
 * Answers a test's shell command with its standard output, taking it from a store of earlier
 * tshark answers when it can. A command passes first through kept_answer, which splits it into
 * words, builds a key from the capture's bytes, the state of tshark and its settings, and the
 * arguments, and reads the entry of that name; an empty optional from one of these steps sends the
 * command to popen instead. The tshark_ functions build the commands and parse what comes back.
 * The cached listing and the walk's target are process-wide and unlocked, so calls belong on one
 * thread.
 */
#include "tests/support/tshark.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

extern char** environ;

namespace kel_test {

namespace {

// tshark_memo's kept answers, read in this process: a kept answer through
// the script costs about ten short processes, here a file read and a hash.
// The key is the script's, byte for byte; whatever the script would not
// answer from its store, or this reading does not follow, goes to it.

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty one gives an empty string;
    // kept_answer needs the difference, since a run that printed nothing is a valid answer.
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256_hex(const std::string& bytes)
{
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// The shell words of a plain command: unquoted safe characters, '...' and
// "..." without expansions; anything else (pipes, variables, globs) is
// the shell's.
std::optional<std::vector<std::string>> plain_words(const std::string& cmd)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < cmd.size()) {
        if (cmd[i] == ' ') {
            i++;
            continue;
        }
        std::string w;
        // A redirection of standard error stays one word: "2>&1", "2>PATH".
        if (cmd.compare(i, 4, "2>&1") == 0) {
            w = "2>&1";
            i += 4;
        } else if (cmd.compare(i, 2, "2>") == 0) {
            w = "2>";
            i += 2;
        }
        // Quoted and bare pieces join until a space, as in the shell: -E separator='|' gives "-E"
        // and "separator=|", and '' alone gives an empty word.
        while (i < cmd.size() && cmd[i] != ' ') {
            const char c = cmd[i];
            if (c == '\'') {
                const size_t end = cmd.find('\'', i + 1);
                if (end == std::string::npos)
                    return std::nullopt;
                w += cmd.substr(i + 1, end - i - 1);
                i = end + 1;
            } else if (c == '"') {
                const size_t end = cmd.find('"', i + 1);
                if (end == std::string::npos)
                    return std::nullopt;
                const std::string in = cmd.substr(i + 1, end - i - 1);
                // Inside double quotes the shell would still act on these, so the text as written
                // may not be what the command receives.
                if (in.find_first_of("$`\\!") != std::string::npos)
                    return std::nullopt;
                w += in;
                i = end + 1;
            } else if (std::isalnum((unsigned char)c) || std::strchr("_./:=,@%+-", c)) {
                w += c;
                i++;
            } else {
                return std::nullopt;
            }
        }
        words.push_back(w);
    }
    return words;
}

// What `ls -lLR` prints of tshark and its settings, as the script hashes
// it, made again only when one of them changes (the stat of each path it
// lists stands for its line).
std::string stat_line(const char* path, const struct stat& st)
{
    return std::string(path) + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec) + "\n";
}

// nftw gives its callback no argument of the caller's, so tshark_identity points this at its
// string before each walk.
std::string* walk_out = nullptr;

int walk_one(const char* path, const struct stat* st, int, FTW*)
{
    *walk_out += stat_line(path, *st);
    return 0;
}

std::optional<std::string> tshark_identity(const std::string& real, const std::vector<std::string>& settings)
{
    std::string id;
    struct stat st {};
    if (stat(real.c_str(), &st) != 0)
        return std::nullopt;
    id += stat_line(real.c_str(), st);
    for (const std::string& d : settings) {
        walk_out = &id;
        if (nftw(d.c_str(), walk_one, 16, 0) != 0)
            return std::nullopt;
    }
    return id;
}

// What a shell command prints on its standard output.
std::string command_output(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        // The exit status is dropped, and a failed popen gives an empty string too, so callers
        // judge by the text alone.
        pclose(p);
    }
    return out;
}

std::optional<std::string> tshark_listing(const std::string& real, const std::vector<std::string>& settings)
{
    static std::string identity, listing;
    const std::optional<std::string> now = tshark_identity(real, settings);
    if (!now)
        return std::nullopt;
    // The identity holds paths, so a settings directory that comes or goes changes it as well as
    // an edited file does. The first call gets here because listing is still empty.
    if (*now != identity || listing.empty()) {
        // The listing's text goes into the key, so the command and the order of its paths must
        // stay the same or older entries stop matching.
        std::string cmd = "ls -lLR '" + real + "'";
        for (const std::string& d : settings)
            cmd += " '" + d + "'";
        const std::string out = command_output(cmd + " 2>/dev/null");
        if (out.empty())
            return std::nullopt;
        identity = *now;
        listing = out;
    }
    return listing;
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::optional<std::string> kept_answer(const std::string& cmd)
{
    const char* real = std::getenv("KEL_TSHARK");
    const char* store = std::getenv("KEL_TSHARK_MEMO");
    if (!real || !*real || !store || !*store || access(real, X_OK) != 0)
        return std::nullopt;
    // Variables with this prefix can change what tshark does and are not part of the key, so one
    // of them is enough to bypass the store.
    for (char** e = environ; *e; e++)
        if (std::strncmp(*e, "WIRESHARK", 9) == 0)
            return std::nullopt;
    std::optional<std::vector<std::string>> words = plain_words(cmd);
    if (!words || words->empty() || (*words)[0] != "tshark")
        return std::nullopt;
    std::vector<std::string> args(words->begin() + 1, words->end());
    // Standard error: the test's, joined to the output, or sent to a file.
    enum { kApart, kJoined, kToFile } err = kApart;
    std::string err_file;
    // Only a redirection in last place is understood. It is taken off the arguments, because the
    // key records just whether the two streams were joined.
    if (!args.empty() && args.back() == "2>&1") {
        err = kJoined;
        args.pop_back();
    } else if (!args.empty() && args.back().rfind("2>", 0) == 0 && args.back().size() > 2 && args.back()[2] != '&') {
        err = kToFile;
        err_file = args.back().substr(2);
        args.pop_back();
    }
    std::string file, prev;
    for (const std::string& a : args) {
        // plain_words has dropped the quotes, so a > inside a quoted filter cannot be told from a
        // redirection and also goes to the shell; the >= in kBadFrameFilter is such a case.
        if (a.find('>') != std::string::npos || a.find('<') != std::string::npos)
            return std::nullopt;
        if (prev == "-r")
            file = a;
        // These options write files, which a stored output would not create.
        if (a.rfind("-w", 0) == 0 || a.rfind("--export-objects", 0) == 0 ||
            a.rfind("--export-tls-session-keys", 0) == 0)
            return std::nullopt;
        prev = a;
    }
    struct stat st {};
    if (file.empty() || file == "-" || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        stat(store, &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;

    std::vector<std::string> settings;
    const char* home = std::getenv("HOME");
    for (const std::string& d : {std::string(home && *home ? home : "/nonexistent") + "/.config/wireshark",
                                 std::string("/etc/wireshark")})
        if (stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            settings.push_back(d);
    const std::optional<std::string> listing = tshark_listing(real, settings);
    const std::optional<std::string> capture = read_file(file);
    if (!listing || !capture)
        return std::nullopt;
    std::string rest = *listing + (err == kJoined ? "1\n" : "0\n");
    for (const std::string& a : args)
        rest += (a == file ? "@capture@" : a) + "\n";
    const std::string entry = std::string(store) + "/" + sha256_hex(*capture) + sha256_hex(rest);
    if (stat((entry + "/status").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::optional<std::string> out = read_file(entry + "/out");
    std::optional<std::string> error = read_file(entry + "/err");
    // Only out is required; an entry without err still answers, with nothing to say on standard
    // error.
    if (!out)
        return std::nullopt;
    if (stat((entry + "/path").c_str(), &st) == 0) {
        replace_all(*out, "@capture@", file);
        if (error)
            replace_all(*error, "@capture@", file);
    }
    if (err == kToFile) {
        // Opened even when there is no stored err, because the shell's 2> would also create or
        // empty the file.
        std::ofstream to(err_file, std::ios::binary | std::ios::trunc);
        if (!to)
            return std::nullopt;
        if (error)
            to << *error;
    } else if (error && err == kApart) {
        std::fwrite(error->data(), 1, error->size(), stderr);
    }
    return out;
}

}  // namespace

bool have_tshark()
{
    // Installed or not for the whole run: asked of the shell once.
    static const bool installed = std::system("command -v tshark > /dev/null 2>&1") == 0;
    return installed;
}

std::string run_command(const std::string& cmd)
{
    if (std::optional<std::string> kept = kept_answer(cmd))
        return *kept;
    return command_output(cmd);
}

std::vector<std::string> run_lines(const std::string& cmd)
{
    std::vector<std::string> out;
    std::istringstream in(run_command(cmd));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

namespace {

// Holds its own single quotes, because the callers paste it into a shell command, where || and >
// would otherwise act.
constexpr const char* kBadFrameFilter = "'_ws.malformed || _ws.expert.severity >= 0x800000'";

// An empty string is not a number here, so tshark_air_check stops at a blank line and std::stoul
// gets at least one digit.
bool all_digits(const std::string& line)
{
    if (line.empty())
        return false;
    for (char c : line)
        if (!std::isdigit((unsigned char)c))
            return false;
    return true;
}

}  // namespace

// The path goes in unquoted, here and in the functions below, so it must hold no spaces or shell
// characters.
std::string tshark_bad_frames(const std::string& pcap)
{
    return run_command("tshark -r " + pcap + " -Y " + kBadFrameFilter + " -T fields -e frame.number 2>/dev/null");
}

std::vector<std::string> tshark_bad_frame_fields(const std::string& pcap, const std::string& fields)
{
    return run_lines("tshark -r " + pcap + " -Y " + kBadFrameFilter + " -T fields -E separator='|' -e frame.number " +
                     fields + " 2>/dev/null");
}

std::vector<unsigned long> tshark_frame_counts(const std::string& pcap, const std::vector<std::string>& filters,
                                               const std::string& options)
{
    std::string stat = "io,stat,0";
    for (const std::string& f : filters) {
        // A comma would split one filter in two and shift the columns; a single quote would end
        // the quoting around the -z argument.
        if (f.find_first_of(",'\"") != std::string::npos)
            return {};
        stat += "," + f;
    }
    // One interval covers the whole capture: its row holds each filter's
    // frames and bytes, "|  0.0 <> 20.0 |   2935 | 280005 |     40 | ...".
    std::vector<unsigned long> frames;
    size_t rows = 0;
    for (const std::string& line : run_lines("tshark -r " + pcap + " " + options + " -q -z '" + stat + "' 2>/dev/null")) {
        if (line.find("<>") == std::string::npos)
            continue;
        rows++;
        std::vector<unsigned long> cells;
        // The search from 1 skips the leading bar and finds the one after the interval. With two
        // filters the sample row yields 2935, 280005, 40 and a byte count; the even places, 2935
        // and 40, are the result.
        std::istringstream row(line.substr(line.find('|', 1) + 1));
        for (std::string cell; std::getline(row, cell, '|');) {
            const size_t b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
            if (b == std::string::npos)
                continue;
            const std::string n = cell.substr(b, e - b + 1);
            if (!all_digits(n))
                return {};
            cells.push_back(std::stoul(n));
        }
        if (cells.size() != 2 * filters.size())
            return {};
        for (size_t i = 0; i < cells.size(); i += 2)
            frames.push_back(cells[i]);
    }
    return rows == 1 ? frames : std::vector<unsigned long>();
}

TsharkAirCheck tshark_air_check(const std::string& pcap, const std::string& level)
{
    // The expert tap sees every frame whatever the display filter passes,
    // and prints its table after the last frame's number.
    char err_path[] = "/tmp/kel_tshark_err_XXXXXX";
    const int fd = mkstemp(err_path);
    if (fd < 0)
        return {tshark_bad_frames(pcap), run_command("tshark -r " + pcap + " -z expert," + level + " -q 2>&1")};
    close(fd);
    const std::string out = run_command("tshark -r " + pcap + " -Y " + kBadFrameFilter +
                                        " -T fields -e frame.number -z expert," + level + " 2>" + err_path);
    TsharkAirCheck r;
    {
        std::ifstream err(err_path, std::ios::binary);
        r.expert.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    }
    std::remove(err_path);
    size_t at = 0;
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        const size_t end = nl == std::string::npos ? out.size() : nl + 1;
        if (!all_digits(out.substr(at, (nl == std::string::npos ? out.size() : nl) - at)))
            break;
        at = end;
    }
    r.bad_frames = out.substr(0, at);
    r.expert += out.substr(at);
    return r;
}

}  // namespace kel_test
