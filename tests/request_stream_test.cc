// The request stream's contract, read through a private standard input.
#include <errno.h>
#include <stdio.h>

#include <algorithm>

#include <string>

#include <gtest/gtest.h>

#include "ostrevane.h"

namespace {

// Replaces stdin with a temporary file holding `bytes` for one test.
class RequestStreamTest : public testing::Test {
 protected:
  void feed(const std::string& bytes) {
    FILE* stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), stream), bytes.size());
    rewind(stream);
    stdin = stream;
  }
  void TearDown() override {
    if (stdin != saved_stdin_) {
      fclose(stdin);
      stdin = saved_stdin_;
    }
  }
  // Reads every string up to end of stream.
  static std::vector<std::string> read_all() {
    std::vector<std::string> strings;
    while (RequestString s = next_request_string()) {
      strings.emplace_back(s.get());
    }
    return strings;
  }

 private:
  FILE* saved_stdin_ = stdin;
};

TEST_F(RequestStreamTest, CutsAtEveryNulByte) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"one NUL is one empty string", std::string("\0", 1), {""}},
      {"no terminator", "version", {"version"}},
      {"terminated", std::string("version\0", 8), {"version"}},
      {"empty string after a terminator",
       std::string("version\0\0", 9),
       {"version", ""}},
      {"missing last terminator",
       std::string("resolve-address\0"
                   "192.0.2.7",
                   25),
       {"resolve-address", "192.0.2.7"}},
      {"control bytes and white space kept",
       std::string(" a\nb\t\r \0\x01\x7f\xff\0", 12),
       {" a\nb\t\r ", "\x01\x7f\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed(c.input);
    EXPECT_EQ(read_all(), c.strings);
    TearDown();
  }
}

TEST_F(RequestStreamTest, ReadsAStringOfAnyLengthWhole) {
  std::string big;
  for (size_t i = 0; big.size() < (4u << 20); ++i) {
    big += static_cast<char>(1 + i % 255);  // every byte value but 0
  }
  feed(big + std::string("\0tail", 5));
  const RequestString first = next_request_string();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first.get()), big);
  const RequestString second = next_request_string();
  ASSERT_TRUE(second);
  EXPECT_STREQ(second.get(), "tail");
}

TEST_F(RequestStreamTest, AtEndConsumesAtMostOneSurplusString) {
  feed(std::string("version\0surplus\0next\0", 21));
  EXPECT_STREQ(next_request_string().get(), "version");
  EXPECT_FALSE(at_end_of_request());
  const RequestString after = next_request_string();
  ASSERT_TRUE(after);
  EXPECT_STREQ(after.get(), "next");
  EXPECT_TRUE(at_end_of_request());
}

TEST_F(RequestStreamTest, AnEmptySurplusStringIsStillSurplus) {
  feed(std::string("version\0\0", 9));
  EXPECT_STREQ(next_request_string().get(), "version");
  EXPECT_FALSE(at_end_of_request());
  EXPECT_TRUE(at_end_of_request());
}

// A reader that hands out `data` and then fails, as a socket that the
// writer reset does.
struct FailingReader {
  std::string data;
  size_t at = 0;
  static ssize_t read(void* cookie, char* buffer, size_t size) {
    auto* reader = static_cast<FailingReader*>(cookie);
    if (reader->at == reader->data.size()) {
      errno = ECONNRESET;
      return -1;
    }
    const size_t n = std::min(size, reader->data.size() - reader->at);
    reader->data.copy(buffer, n, reader->at);
    reader->at += n;
    return static_cast<ssize_t>(n);
  }
};

TEST_F(RequestStreamTest, AReadErrorIsNoEndOfRequest) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"error right after the last string", std::string("version\0", 8)},
      {"error in the middle of a surplus string",
       std::string("version\0surpl", 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingReader reader{c.data};
    cookie_io_functions_t functions{};
    functions.read = FailingReader::read;
    FILE* stream = fopencookie(&reader, "r", functions);
    ASSERT_NE(stream, nullptr);
    FILE* saved = stdin;
    stdin = stream;
    EXPECT_STREQ(next_request_string().get(), "version");
    EXPECT_FALSE(at_end_of_request());
    stdin = saved;
    fclose(stream);
  }
}

TEST(SystemErrorText, LeavesErrnoAsItFoundIt) {
  char buffer[1024];
  errno = EINTR;
  EXPECT_STREQ(system_error_text(ENOSPC, buffer, sizeof buffer),
               "No space left on device");
  EXPECT_EQ(errno, EINTR);
  // An unknown number is formatted into the buffer; errno still stands.
  EXPECT_STREQ(system_error_text(123456, buffer, sizeof buffer),
               "Unknown error 123456");
  EXPECT_EQ(errno, EINTR);
}

}  // namespace
