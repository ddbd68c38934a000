// Decodes a pickle read from stdin into one of the sample records below and
// prints the result as one JSON line: {"value": ...} or {"error": "..."}.
// `tree` prints the raw value tree instead. Built and run by tests/test_kwargs.py.
//
//   kwargs_driver <tree|sample|op|program|lookup> < kwargs.pickle
#include <iostream>
#include <iterator>
#include <string>

#include "support/error.h"
#include "kwargs/pickle.h"
#include "native/kwargs_samples.h"

namespace {

using qv::kw::Json;

// Turns the raw pickle value tree into JSON without any record declaration: each value becomes a
// two-element array of a kind name and a payload, and containers recurse, so the tests can see
// what the stream holds even when record decoding would reject it.
Json tree_to_json(const qv::kw::Value& v) {
  using qv::kw::ValueKind;
  auto tagged = [](const char* kind, Json payload) {
    return Json::array({Json::string(kind), std::move(payload)});
  };
  // Children of a list, tuple, set or frozenset are kept in the order items() yields them.
  auto items = [](const qv::kw::Value& c) {
    Json::Array out;
    for (const auto* item : c.items()) out.push_back(tree_to_json(*item));
    return Json::array(std::move(out));
  };
  switch (v.kind()) {
    case ValueKind::None: return tagged("none", Json());
    case ValueKind::Bool: return tagged("bool", Json::boolean(v.as_bool()));
    case ValueKind::Int:
      switch (v.int_range()) {
        case qv::kw::IntRange::I64: return tagged("int", Json::integer(v.as_i64()));
        case qv::kw::IntRange::U64: return tagged("int", Json::unsigned_integer(v.as_u64()));
        // An integer outside both 64-bit ranges is not carried: only its sign is reported, as a
        // boolean payload under "bigint".
        case qv::kw::IntRange::TooLarge: return tagged("bigint", Json::boolean(v.is_negative()));
      }
      // An IntRange value not listed above leaves the switch and ends as the null Json at the end.
      break;
    case ValueKind::Float: return tagged("float", Json::number(v.as_f64()));
    case ValueKind::Str: return tagged("str", Json::string(v.text()));
    case ValueKind::Bytes: {
      Json::Array bytes;
      // Each byte goes through unsigned char, so the payload is integers 0 to 255, one per byte,
      // and bytes that are not text still survive.
      for (unsigned char c : v.text()) bytes.push_back(Json::integer(c));
      return tagged("bytes", Json::array(std::move(bytes)));
    }
    case ValueKind::List: return tagged("list", items(v));
    case ValueKind::Tuple: return tagged("tuple", items(v));
    case ValueKind::Set: return tagged("set", items(v));
    case ValueKind::FrozenSet: return tagged("frozenset", items(v));
    case ValueKind::Dict: {
      Json::Array pairs;
      // Entries stay a list of [key, value] pairs rather than a JSON object, so non-string keys
      // and their order are kept.
      for (const auto& [k, val] : v.entries())
        pairs.push_back(Json::array({tree_to_json(*k), tree_to_json(*val)}));
      return tagged("dict", Json::array(std::move(pairs)));
    }
    // Global values get no payload and come out as a plain null rather than a tagged pair.
    case ValueKind::Global: break;
  }
  return Json();
}

// Decodes the bytes as the declared record or union T and prints the result with to_json from
// kwargs_samples.h; decoding errors propagate to main.
template <class T>
Json decode(const std::string& bytes) {
  return to_json(qv::kw::decode_kwargs<T>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // istreambuf_iterator reads every byte of stdin unformatted, with no whitespace skipped, so
  // binary pickle data arrives intact.
  std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json out;
  try {
    Json value;
    if (mode == "tree") {
      auto tree = qv::kw::read_pickle(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      value = tree_to_json(tree.root());
    } else if (mode == "sample") {
      value = decode<Sample>(bytes);
    } else if (mode == "op") {
      value = decode<Op>(bytes);
    } else if (mode == "program") {
      value = decode<Program>(bytes);
    } else if (mode == "lookup") {
      value = decode<Lookup>(bytes);
    } else {
      // A missing or unknown mode exits with 2 and prints no JSON line, unlike decoding failures.
      std::cerr << "unknown mode\n";
      return 2;
    }
    out = Json::object({{"value", std::move(value)}});
  } catch (const qv::Error& e) {
    out = Json::object({{"error", Json::string(e.display())}});
  } catch (const qv::kw::PickleError& e) {
    out = Json::object({{"error", Json::string(e.what())}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}
