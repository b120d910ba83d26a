// ostrevane-bench: what one request costs a parent service, measured the way
// the service pays it (a whole process: exec, dynamic loading, the request,
// exit), side by side with the programs people would run instead.
//
//   ostrevane-bench [--runs N] [--out-dir DIR] [--compare LABEL=PATH]...
//
// --compare adds another build of the helper (a change being weighed) to
// the lookups, in the same alternating run, beside the same baselines.
//
// Runs inside the private test network, against dnsmasq on 127.0.0.1.
// Writes a Markdown table to standard output and, with --out-dir, the table,
// the timings and a gnuplot script there.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "spawn.h"
#include "testbed.h"

namespace {

constexpr const char* ADDRESS = "192.0.2.7";

struct Workload {
  std::string command;  // the helper command this is compared with
  std::string label;
  std::string program;
  std::vector<std::string> args;
  std::string input;
  bool is_helper;
  std::vector<double> micros;
  double instructions = 0;
  int queries = 0;
  // Not counted: valgrind cannot run the confined helper's monitor.
  bool confined = false;
  // The name in the plot, when the label is too long for it.
  std::string plot_label = "";
  // Summed over the recorded runs, the whole process tree each time.
  long page_faults = 0;
  long context_switches = 0;
};

double now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 +
         static_cast<double>(t.tv_nsec) / 1e3;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index =
      static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Instructions executed by one whole process, ld.so included.
double count_instructions(const Workload& w, const std::string& scratch,
                          const std::string& program,
                          const std::vector<std::string>& environment = {}) {
  const std::string out =
      scratch + "/callgrind." + std::to_string(getpid()) + ".out";
  SpawnOptions options;
  options.environment = environment;
  options.args = {"--tool=callgrind", "--callgrind-out-file=" + out,
                  "--log-file=/dev/null", program};
  options.args.insert(options.args.end(), w.args.begin(), w.args.end());
  options.timeout_ms = 120000;
  const SpawnResult r = spawn_and_wait("/usr/bin/valgrind", w.input, options);
  const std::string data = read_file(out);
  unlink(out.c_str());
  const size_t at = data.find("\nsummary: ");
  if (r.status != 0 || at == std::string::npos) {
    return -1;
  }
  return strtod(data.c_str() + at + 10, nullptr);
}

bool run_once(Workload& w, testbed::Dnsmasq& server, bool record) {
  SpawnOptions options;
  options.args = w.args;
  const int before = server.ptr_queries();
  const double start = now_us();
  const SpawnResult r = spawn_and_wait(w.program, w.input, options);
  const double elapsed = now_us() - start;
  if (r.status != 0 || (w.command == "resolve-address" && r.out.empty())) {
    fprintf(stderr, "ostrevane-bench: %s failed: status %d, signal %d: %s\n",
            w.label.c_str(), r.status, r.signal, r.err.c_str());
    return false;
  }
  if (record) {
    w.micros.push_back(elapsed);
    w.queries += server.ptr_queries() - before;
    w.page_faults += r.page_faults;
    w.context_switches += r.context_switches;
  }
  return true;
}

double per_run(const Workload& w, long total) {
  return static_cast<double>(total) / static_cast<double>(w.micros.size());
}

std::string fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::string out_dir;
  std::vector<std::pair<std::string, std::string>> compared;
  for (int i = 1; i < argc; ++i) {
    const char* equals =
        i + 1 < argc ? strchr(argv[i + 1], '=') : static_cast<char*>(nullptr);
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--out-dir") == 0 && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (strcmp(argv[i], "--compare") == 0 && equals != nullptr) {
      const char* text = argv[i + 1];
      compared.emplace_back(
          std::string(text, static_cast<size_t>(equals - text)), equals + 1);
      ++i;
    } else {
      fprintf(stderr,
              "usage: ostrevane-bench [--runs N] [--out-dir DIR] "
              "[--compare LABEL=PATH]...\n");
      return 2;
    }
  }
  if (runs < 1) {
    fprintf(stderr, "ostrevane-bench: --runs must be at least 1\n");
    return 2;
  }
  std::string error = testbed::enter_private_network();
  testbed::Dnsmasq server;
  if (error.empty()) {
    error = server.start();
  }
  if (!error.empty()) {
    fprintf(stderr, "ostrevane-bench: %s\n", error.c_str());
    return 1;
  }

  const std::string helper = helper_path();
  std::vector<Workload> workloads = {
      {"version",
       "ostrevane version",
       helper,
       {},
       request({"version"}),
       true,
       {}},
      // Given the same bytes on standard input, which it never reads, so the
      // parent's side of the pipe costs the same.
      {"version",
       "/bin/true",
       "/bin/true",
       {},
       request({"version"}),
       false,
       {}},
      // The least that a lookup in a child of its own can add.
      {"version",
       "fork and wait",
       FORK_AND_WAIT_PATH,
       {},
       request({"version"}),
       false,
       {}},
      {"resolve-address",
       "ostrevane resolve-address",
       helper,
       {},
       request({"resolve-address", ADDRESS}),
       true,
       {},
       0,
       0,
       true,
       "resolve-address"},
      // The same code built without confinement: what confining costs.
      {"resolve-address",
       "ostrevane resolve-address, unconfined build",
       OSTREVANE_UNCONFINED_HELPER_PATH,
       {},
       request({"resolve-address", ADDRESS}),
       false,
       {},
       0,
       0,
       false,
       "unconfined"},
      // The same, forking and waiting for a child that ends at once where
      // the confined helper starts its lookup's child.
      {"resolve-address",
       "ostrevane resolve-address, unconfined build with a fork and wait",
       FORK_BASELINE_PATH,
       {},
       request({"resolve-address", ADDRESS}),
       false,
       {},
       0,
       0,
       false,
       "unconfined, fork"},
      {"resolve-address",
       "getent hosts",
       "/usr/bin/getent",
       {"hosts", ADDRESS},
       "",
       false,
       {}},
      {"resolve-address", "host", "/usr/bin/host", {ADDRESS}, "", false, {}},
  };

  for (const auto& [label, path] : compared) {
    workloads.push_back({"resolve-address",
                         "ostrevane resolve-address, " + label,
                         path,
                         {},
                         request({"resolve-address", ADDRESS}),
                         false,
                         {},
                         0,
                         0,
                         true,
                         label});
  }

  // Alternating the programs run by run lets the machine's drift fall on
  // all of them alike.
  for (int round = -5; round < runs; ++round) {
    for (Workload& w : workloads) {
      if (!run_once(w, server, round >= 0)) {
        return 1;
      }
    }
  }
  char scratch[] = "/tmp/ostrevane-bench.XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  for (Workload& w : workloads) {
    // valgrind implements neither seccomp() nor Landlock, nor, in 3.19,
    // pidfd_open(): the confined helper has no count.
    w.instructions =
        w.confined ? -1 : count_instructions(w, scratch, w.program);
  }
  rmdir(scratch);

  std::ostringstream table;
  table << "| command | program | median µs | p90 µs | requests/s | "
           "instructions | page faults/request | context switches/request | "
           "PTR queries/request | helper ÷ this, time | helper ÷ this, "
           "instructions |\n"
        << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  // For the plot: what each program costs beyond starting a process that
  // does nothing, which is most of every figure here and the same for all.
  std::ostringstream data;
  data << "# label, then median and p90 microseconds and instructions, "
          "each above /bin/true's\n";
  double floor_us = 0;
  double floor_instructions = 0;
  for (const Workload& w : workloads) {
    if (w.program == "/bin/true") {
      floor_us = percentile(w.micros, 0.5);
      floor_instructions = w.instructions;
    }
  }
  const Workload* helper_row = nullptr;
  for (const Workload& w : workloads) {
    if (w.is_helper) {
      helper_row = &w;
    }
    double total = 0;
    for (double us : w.micros) {
      total += us;
    }
    const double median = percentile(w.micros, 0.5);
    table << "| " << w.command << " | " << w.label << " | " << fixed(median, 0)
          << " | " << fixed(percentile(w.micros, 0.9), 0) << " | "
          << fixed(1e6 * static_cast<double>(w.micros.size()) / total, 0)
          << " | " << (w.instructions < 0 ? "n/a" : fixed(w.instructions, 0))
          << " | " << fixed(per_run(w, w.page_faults), 1) << " | "
          << fixed(per_run(w, w.context_switches), 1) << " | "
          << fixed(per_run(w, w.queries), 2);
    if (w.is_helper) {
      table << " | – | – |\n";
    } else {
      table << " | " << fixed(percentile(helper_row->micros, 0.5) / median, 2)
            << "×"
            << " | "
            << (helper_row->instructions < 0 || w.instructions < 0
                    ? "n/a"
                    : fixed(helper_row->instructions / w.instructions, 2) + "×")
            << " |\n";
    }
    if (w.program != "/bin/true") {
      // The plot has room for short names only: "ostrevane " goes, and
      // the builds beside the helper go by what they are.
      std::string name = w.plot_label;
      if (name.empty()) {
        const std::string prefix = "ostrevane ";
        name = w.label.rfind(prefix, 0) == 0 ? w.label.substr(prefix.size())
                                             : w.label;
      }
      data << '"' << name << "\" " << median - floor_us << ' '
           << percentile(w.micros, 0.9) - floor_us << ' ';
      // gnuplot leaves out a bar whose value is NaN.
      if (w.instructions < 0) {
        data << "NaN\n";
      } else {
        data << w.instructions - floor_instructions << '\n';
      }
    }
  }
  fputs(table.str().c_str(), stdout);
  printf(
      "\n%d runs of each, alternating; instructions from one run under "
      "callgrind.\n",
      runs);

  if (!out_dir.empty()) {
    std::ofstream(out_dir + "/results.md") << table.str();
    std::ofstream(out_dir + "/times.dat") << data.str();
  }
  return 0;
}
