// The tests' tshark questions answered from tshark_memo's kept answers
// inside the test process: what tshark printed, for the same question of a
// byte-identical capture only, and tshark itself (through the script) for
// anything else. The script in front of it counts the questions that reach it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tshark.h"

namespace {

// Each test gets its own directory with an empty store, a tshark on PATH that counts its calls
// before passing them to the script, and a wrapper that KEL_TSHARK names as the program itself. An
// answer read inside the process starts neither, so calls() tells the two routes apart: it grows
// only when a question reaches the shell.
class TsharkMemoInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* script = std::getenv("KEL_TSHARK_MEMO_SCRIPT");
        const char* real = std::getenv("KEL_TSHARK_REAL");
        // A skip leaves dir_ empty; TearDown still runs and then removes nothing.
        if (!script || !real)
            GTEST_SKIP() << "no tshark";
        char tmpl[] = "/tmp/kel_tshark_memo_selftest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_EQ(0, mkdir((dir_ + "/bin").c_str(), 0755));
        ASSERT_EQ(0, mkdir((dir_ + "/answers").c_str(), 0755));
        write_script(dir_ + "/bin/tshark", "echo x >> " + dir_ + "/calls\nexec " + script + " \"$@\"");
        // A wrapper, so that a test can change what KEL_TSHARK points at without touching the
        // installed program.
        write_script(dir_ + "/real", std::string("exec ") + real + " \"$@\"");
        setenv("PATH", (dir_ + "/bin:" + std::getenv("PATH")).c_str(), 1);
        setenv("KEL_TSHARK", (dir_ + "/real").c_str(), 1);
        setenv("KEL_TSHARK_MEMO", (dir_ + "/answers").c_str(), 1);
    }
    void TearDown() override
    {
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }

    static void write_script(const std::string& path, const std::string& body)
    {
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    // A capture of one Ethernet frame of len zero bytes, of which only
    // `kept` are written (fewer: a capture cut short).
    std::string capture(const std::string& name, unsigned len, unsigned kept)
    {
        const std::string path = dir_ + "/" + name;
        // The length is given because the literal holds NUL bytes, at which a plain conversion to
        // std::string would stop.
        std::string b("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00"
                      "\x01\x00\x00\x00\x00\x00\x00\x00",
                      32);
        // The length goes in twice, low byte first: 60 becomes 3C 00 00 00. Only two bytes are
        // filled, so len must stay below 65536.
        for (int i = 0; i < 2; i++)
            b += std::string{(char)(len & 255), (char)(len >> 8), 0, 0};
        b += std::string(kept, '\0');
        std::ofstream(path, std::ios::binary) << b;
        return path;
    }
    int calls()
    {
        std::ifstream in(dir_ + "/calls");
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n++;
        return n;
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
};

TEST_F(TsharkMemoInProcess, AKeptAnswerComesWithoutAProcessForTheSameBytesOnly)
{
    const std::string a = capture("a.pcap", 60, 60);
    const std::string q = " -T fields -e frame.len 2>/dev/null";
    EXPECT_EQ("60\n", kel_test::run_command("tshark -r " + a + q));
    EXPECT_EQ(1, calls());
    EXPECT_EQ("60\n", kel_test::run_command("tshark -r " + a + q));
    EXPECT_EQ(1, calls()) << "the kept answer";
    const std::string b = capture("b.pcap", 60, 60);
    EXPECT_EQ("60\n", kel_test::run_command("tshark -r " + b + q));
    EXPECT_EQ(1, calls()) << "the same bytes elsewhere";
    // Same path, new bytes: the capture's half of the entry name changes, so the answer of 60 is
    // not found.
    capture("a.pcap", 70, 70);
    EXPECT_EQ("70\n", kel_test::run_command("tshark -r " + a + q));
    EXPECT_EQ(2, calls()) << "other bytes at the same path";
    EXPECT_EQ("60\t1\n", kel_test::run_command("tshark -r " + b + " -T fields -e frame.len -e frame.number 2>/dev/null"));
    EXPECT_EQ(3, calls()) << "another question";

    // tshark itself changed: nothing it said before is taken.
    const std::string real = std::string(std::getenv("KEL_TSHARK"));
    // The trailing shell comment changes the wrapper's size and not what it does. The new stat
    // line makes tshark_listing run ls again, and its text changes the key although b.pcap and the
    // question are the same.
    write_script(real, std::string("exec ") + std::getenv("KEL_TSHARK_REAL") + " \"$@\"  # again");
    EXPECT_EQ("60\n", kel_test::run_command("tshark -r " + b + q));
    EXPECT_EQ(4, calls()) << "asked again of a changed tshark";
}

TEST_F(TsharkMemoInProcess, StandardErrorGoesWhereTheCommandSendsIt)
{
    const std::string b = capture("b.pcap", 60, 60);
    // The comparison lacks its right side, so tshark complains on standard error and prints no
    // frames.
    const std::string bad = " -Y 'frame.len =='";
    const std::string joined = kel_test::run_command("tshark -r " + b + bad + " 2>&1");
    EXPECT_NE("", joined);
    EXPECT_EQ(joined, kel_test::run_command("tshark -r " + b + bad + " 2>&1"));
    EXPECT_EQ(1, calls());
    const std::string err = dir_ + "/err";
    EXPECT_EQ("", kel_test::run_command("tshark -r " + b + bad + " 2>" + err));
    const std::string first = read(err);
    // Removed after reading, so the next read proves that the answer from the store writes the
    // file anew.
    std::remove(err.c_str());
    EXPECT_EQ(2, calls()) << "kept apart from the joined answer";
    EXPECT_EQ("", kel_test::run_command("tshark -r " + b + bad + " 2>" + err));
    EXPECT_EQ(2, calls());
    EXPECT_NE("", first);
    EXPECT_EQ(first, read(err)) << "tshark's complaint in the file again";
    // Only joining is part of the key, so this finds the entry made when the complaint went to a
    // file.
    EXPECT_EQ("", kel_test::run_command("tshark -r " + b + bad + " 2>/dev/null"));
    EXPECT_EQ(2, calls()) << "the same question with its complaint dropped";
}

TEST_F(TsharkMemoInProcess, AnAnswerNamingTheCaptureNamesTheOneAsked)
{
    // Only 20 of the 60 bytes promised are there, and tshark's complaint about the cut names the
    // file.
    const std::string cut = capture("cut.pcap", 60, 20);
    const std::string said = kel_test::run_command("tshark -r " + cut + " 2>&1");
    EXPECT_NE(std::string::npos, said.find(cut)) << said;
    const std::string copy = capture("copy.pcap", 60, 20);
    // The copy has the same bytes and so the same entry; the placeholder stored in it must come
    // out as the copy's path.
    const std::string again = kel_test::run_command("tshark -r " + copy + " 2>&1");
    EXPECT_EQ(1, calls());
    EXPECT_NE(std::string::npos, again.find(copy)) << again;
    EXPECT_EQ(std::string::npos, again.find(cut)) << again;
}

}  // namespace
