// Coverage-guided fuzzer for the pickle reader and the record decoder.
//
// Built by `make fuzz` with AddressSanitizer, UBSan and -fsanitize-coverage=trace-pc
// (g++ has no libFuzzer, so the edge map below stands in for it). Inputs are
// random bytes and mutations of a corpus that starts from seed pickles and the
// kept regression inputs; an input that reaches new edges joins the corpus.
// Every input must end in a value or in one of the decoder's own errors; a
// sanitizer report, any other exception, or an input using more than 10 s of
// processor time writes the input to the output directory and stops the run.
// Slow corpus entries (deeply nested pickles run a thousand times longer than
// most) are picked less often, in proportion to their cost, so every entry gets
// about the same share of time rather than of executions. A progress line every
// minute and the closing line give executions, crashes, corpus size and edges.
//
//   pickle_fuzz [--seconds N] [--seed S] [--out DIR] CORPUS_DIR...
//   pickle_fuzz --replay FILE...      run inputs once (regression check)
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "kwargs/pickle.h"
#include "native/kwargs_samples.h"

// --- edge coverage ---------------------------------------------------------------

// The fuzzer's own code stays out of the edge map.
#define NO_COVERAGE __attribute__((no_sanitize_coverage))

namespace {
constexpr size_t kMapSize = 1 << 16;
// Edges hit by the current input, one byte per slot, stored as words so that
// the scan after each input can skip untouched stretches a word at a time.
uint64_t g_edge_words[kMapSize / sizeof(uint64_t)];
uint8_t* const g_edges = reinterpret_cast<uint8_t*>(g_edge_words);
uint8_t g_seen[kMapSize];  // edges hit by any input so far
uintptr_t g_prev_location = 0;
}  // namespace

extern "C" NO_COVERAGE void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  cur = (cur >> 8) & (kMapSize - 1);
  g_edges[cur ^ g_prev_location] = 1;
  g_prev_location = cur >> 1;
}

extern "C" void __sanitizer_set_death_callback(void (*callback)());

namespace {

// --- the input under test, kept for the crash reports --------------------------

std::string g_current;
std::string g_out_dir = ".";
std::atomic<uint64_t> g_runs{0};  // every input run, corpus loading included

NO_COVERAGE void save_current(const char* kind) {
  std::hash<std::string> h;
  std::string path = g_out_dir + "/" + kind + "-" + std::to_string(h(g_current) & 0xffffffff) + ".pkl";
  std::ofstream(path, std::ios::binary).write(g_current.data(), static_cast<std::streamsize>(g_current.size()));
  std::fprintf(stderr, "\n%s input (%zu bytes) saved to %s after %llu executions\n", kind, g_current.size(),
               path.c_str(), static_cast<unsigned long long>(g_runs.load()));
}

NO_COVERAGE void on_death() { save_current("crash"); }

// Reads the input and decodes it into every sample record. Only the reader's
// and the decoder's own errors are expected outcomes.
void run_one(const std::string& input) {
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  try {
    kw::ValueTree tree = kw::read_pickle(data, input.size());
    auto attempt = [&](auto type_tag) {
      using T = typename decltype(type_tag)::type;
      try {
        (void)to_json(kw::decode_value<T>(tree.root())).dump();
      } catch (const kw::DecodeError&) {
      }
    };
    attempt(std::type_identity<Sample>{});
    attempt(std::type_identity<Program>{});
    attempt(std::type_identity<Op>{});
    attempt(std::type_identity<Lookup>{});
    attempt(std::type_identity<std::vector<kw::Json>>{});
  } catch (const kw::PickleError&) {
  }
  try {
    (void)kw::decode_kwargs<Program>(data, input.size());
  } catch (const qv::Error&) {
  }
}

// Runs one input; anything but an expected outcome is a crash.
void run_checked(const std::string& input) {
  g_current = input;
  try {
    run_one(input);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\nunexpected exception: %s\n", e.what());
    save_current("crash");
    std::abort();
  }
  g_runs.fetch_add(1, std::memory_order_relaxed);
}

NO_COVERAGE std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

NO_COVERAGE std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- mutation ----------------------------------------------------------------------

// Opcodes and length-like values that make malformed pickles interesting.
const uint8_t kOpcodes[] = {'(',  '.',  '0',  '1',  '2',  'F',  'I',  'J',  'K',  'L',  'M',  'N',
                            'R',  'V',  'X',  'a',  'c',  'd',  '}',  'e',  'g',  'h',  'j',  'l',
                            ']',  'p',  'q',  'r',  's',  't',  ')',  'u',  'G',  'B',  'C',  0x80,
                            0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90,
                            0x91, 0x93, 0x94, 0x95, 0x96, '\n', 0xff, 0x00, 'S',  'b',  'o'};
const uint64_t kNumbers[] = {0,
                             1,
                             2,
                             0x7f,
                             0x80,
                             0xff,
                             0x7fff,
                             0xffff,
                             0x7fffffff,
                             0x80000000,
                             0xffffffff,
                             0x7fffffffffffffffull,
                             0x8000000000000000ull,
                             0xffffffffffffffffull,
                             1000000};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  NO_COVERAGE size_t below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }

  NO_COVERAGE double unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  NO_COVERAGE std::string random_bytes() {
    std::string s(below(48), '\0');
    for (char& c : s) c = static_cast<char>(below(3) ? kOpcodes[below(sizeof kOpcodes)] : below(256));
    return s;
  }

  NO_COVERAGE std::string mutate(std::string s, const std::vector<std::string>& corpus) {
    size_t rounds = 1 + below(4);
    for (size_t r = 0; r < rounds; ++r) {
      size_t pos = below(s.size() + 1);
      switch (below(9)) {
        case 0:  // flip a bit
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1 << below(8));
          break;
        case 1:  // random byte
          if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
          break;
        case 2:  // opcode byte
          if (!s.empty()) s[below(s.size())] = static_cast<char>(kOpcodes[below(sizeof kOpcodes)]);
          break;
        case 3:  // insert opcodes
          for (size_t k = 1 + below(3); k > 0; --k)
            s.insert(pos, 1, static_cast<char>(kOpcodes[below(sizeof kOpcodes)]));
          break;
        case 4:  // delete a range
          if (!s.empty()) s.erase(pos < s.size() ? pos : s.size() - 1, 1 + below(8));
          break;
        case 5: {  // duplicate a range
          if (s.empty()) break;
          size_t from = below(s.size());
          std::string piece = s.substr(from, 1 + below(16));
          s.insert(pos, piece);
          break;
        }
        case 6: {  // splice from another corpus entry
          const std::string& other = corpus[below(corpus.size())];
          if (other.empty()) break;
          size_t from = below(other.size());
          s.insert(pos, other.substr(from, 1 + below(32)));
          break;
        }
        case 7: {  // overwrite with a length-like number
          uint64_t v = kNumbers[below(std::size(kNumbers))];
          size_t width = size_t{1} << below(4);
          for (size_t k = 0; k < width && pos + k < s.size(); ++k) s[pos + k] = static_cast<char>(v >> (8 * k));
          break;
        }
        case 8:  // truncate
          s.resize(below(s.size() + 1));
          break;
      }
    }
    if (s.size() > 8192) s.resize(8192);
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Moves the current input's edges into the seen set, leaving the edge map clear
// for the next input; true if any edge was new. An input hits a few hundred of
// the 65,536 slots, so the scan skips zero words, and it skips the address
// checks on these two fixed arrays: a plain byte loop cost more than most inputs.
NO_COVERAGE __attribute__((no_sanitize("address", "undefined"))) bool merge_edges() {
  bool fresh = false;
  for (size_t w = 0; w < std::size(g_edge_words); ++w) {
    if (g_edge_words[w] == 0) continue;
    for (size_t i = w * sizeof(uint64_t); i < (w + 1) * sizeof(uint64_t); ++i) {
      if (g_edges[i] && !g_seen[i]) {
        g_seen[i] = 1;
        fresh = true;
      }
    }
    g_edge_words[w] = 0;
  }
  return fresh;
}

// Runs the input and reports whether it reached edges never seen before.
NO_COVERAGE bool run_with_coverage(const std::string& input) {
  g_prev_location = 0;
  run_checked(input);
  return merge_edges();
}

// Corpus entries with the time each took to run: an entry costing more than
// kCheapMicros is picked with probability kCheapMicros / cost.
constexpr double kCheapMicros = 200;

struct Corpus {
  std::vector<std::string> inputs;
  std::vector<double> micros;

  NO_COVERAGE const std::string& pick(Mutator& m) const {
    for (;;) {
      size_t i = m.below(inputs.size());
      if (micros[i] <= kCheapMicros || m.unit() * micros[i] < kCheapMicros) return inputs[i];
    }
  }
};

// Runs the input, adding it to the corpus when it reached new edges (or always,
// for the initial corpus, so that seed inputs are not lost).
NO_COVERAGE void run_and_keep(Corpus& corpus, std::string input, bool always) {
  auto start = std::chrono::steady_clock::now();
  bool fresh = run_with_coverage(input);
  double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if ((fresh || always) && corpus.inputs.size() < 20000) {
    corpus.inputs.push_back(std::move(input));
    corpus.micros.push_back(micros);
  }
}

NO_COVERAGE size_t edges_seen() {
  return static_cast<size_t>(std::count(std::begin(g_seen), std::end(g_seen), 1));
}

std::atomic<bool> g_done{false};

NO_COVERAGE double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// An input that has used 10 s of processor time is kept and ends the run.
// Processor time, not wall time: on a busy machine a niced run can wait longer
// than that for its turn, and a 4-second input then passed for a hang. The wall
// limit stays as a backstop for an input that blocks without computing.
NO_COVERAGE void watch_for_hangs() {
  constexpr double kCpuLimit = 10;
  constexpr int kWallLimit = 300;
  uint64_t last = g_runs.load();
  double since = cpu_seconds();
  int still = 0;
  while (!g_done.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint64_t now = g_runs.load();
    if (now != last) {
      last = now;
      since = cpu_seconds();
      still = 0;
      continue;
    }
    if (cpu_seconds() - since >= kCpuLimit || ++still >= kWallLimit) {
      save_current("hang");
      std::_Exit(3);
    }
  }
}

}  // namespace

NO_COVERAGE int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--replay") {
    for (size_t i = 1; i < args.size(); ++i) run_checked(read_file(args[i]));
    std::printf("replayed %zu inputs\n", args.size() - 1);
    return 0;
  }

  double seconds = 60;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::string> corpus_dirs;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) seconds = std::stod(args[++i]);
    else if (args[i] == "--seed" && i + 1 < args.size()) seed = std::stoull(args[++i]);
    else if (args[i] == "--out" && i + 1 < args.size()) g_out_dir = args[++i];
    else corpus_dirs.push_back(args[i]);
  }
  __sanitizer_set_death_callback(on_death);
  std::set_terminate([] {
    save_current("crash");
    std::abort();
  });

  std::vector<std::string> initial;
  for (const auto& dir : corpus_dirs)
    for (const auto& path : list_dir(dir)) initial.push_back(read_file(path));
  if (initial.empty()) initial.emplace_back();
  Corpus corpus;
  for (auto& input : initial) run_and_keep(corpus, std::move(input), true);
  std::printf("seed %llu, %zu corpus inputs, fuzzing for %.0f s\n", static_cast<unsigned long long>(seed),
              corpus.inputs.size(), seconds);
  std::fflush(stdout);

  std::thread watchdog(watch_for_hangs);

  Mutator mutator(seed);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  auto next_report = start + std::chrono::seconds(60);
  for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
    for (int batch = 0; batch < 256; ++batch) {
      std::string input = mutator.below(10) == 0 ? mutator.random_bytes()
                                                 : mutator.mutate(corpus.pick(mutator), corpus.inputs);
      run_and_keep(corpus, std::move(input), false);
    }
    if (now >= next_report) {
      double elapsed = std::chrono::duration<double>(now - start).count();
      std::printf("%6.0f s: %llu executions, %.0f/s, corpus %zu, %zu edges, 0 crashes\n", elapsed,
                  static_cast<unsigned long long>(g_runs.load()), static_cast<double>(g_runs.load()) / elapsed,
                  corpus.inputs.size(), edges_seen());
      std::fflush(stdout);
      next_report += std::chrono::seconds(60);
    }
  }
  g_done = true;
  watchdog.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A crash or hang ends the process before this line, so reaching it means none.
  std::printf("total: %llu executions in %.0f s (%.0f/s), 0 crashes, 0 hangs, corpus %zu, %zu edges\n",
              static_cast<unsigned long long>(g_runs.load()), elapsed,
              static_cast<double>(g_runs.load()) / elapsed, corpus.inputs.size(), edges_seen());
  return 0;
}
