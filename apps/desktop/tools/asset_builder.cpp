#include "asset_builder.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "norvela/siphash.hpp"

namespace norvela::assetgen {

namespace {

// Bump when the compression settings change so cached blobs are not reused.
constexpr std::uint64_t kBlobFormat = 2;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<std::uint8_t> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(in.tellg());
  in.seekg(0);
  std::vector<std::uint8_t> data(size);
  if (size > 0 && !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) {
    throw std::runtime_error("cannot read " + file.string());
  }
  return data;
}

void write_file(const fs::path& file, std::span<const std::uint8_t> data) {
  // Write beside and rename, so an interrupted build never leaves half a file under the final name.
  static std::atomic<unsigned> counter{0};
  const fs::path temp = file.string() + ".tmp" + std::to_string(counter.fetch_add(1));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, file);
}

std::string hex128(SipHash128 h) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h.h1),
                static_cast<unsigned long long>(h.h2));
  return buf;
}

// A C++ string literal for arbitrary bytes (octal escapes never swallow a following character).
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c > 0x7e) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string asm_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Prepared {
  std::string blob;  // file name under the blob folder
  std::size_t expanded = 0;
  std::size_t compressed = 0;
  bool compressed_now = false;
};

Prepared prepare(const SourceFile& source, const fs::path& blob_dir) {
  const std::vector<std::uint8_t> raw = read_file(source.file);
  const int quality = quality_for(raw.size());
  Prepared p;
  p.expanded = raw.size();
  p.blob = hex128(siphash_128<2, 4>(kBlobFormat, static_cast<std::uint64_t>(quality), raw)) + ".br";
  const fs::path blob = blob_dir / p.blob;
  std::error_code ec;
  const auto existing = fs::file_size(blob, ec);
  if (!ec && existing > 0) {
    p.compressed = existing;
    return p;
  }
  const std::vector<std::uint8_t> packed = compress(raw, quality);
  write_file(blob, packed);
  p.compressed = packed.size();
  p.compressed_now = true;
  return p;
}

}  // namespace

std::vector<SourceFile> collect_files(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw std::runtime_error("no such folder: " + root.string());
  std::vector<SourceFile> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    files.push_back({"/" + rel, it->path()});
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

HashIndex build_index(const std::vector<std::string>& paths, std::uint64_t seed, int max_keys) {
  HashIndex index;
  const std::size_t n = paths.size();
  if (n == 0) return index;
  if (n > 0xffffffffULL) throw PlacementError("too many files for a 32-bit index");
  {
    std::vector<std::string_view> sorted(paths.begin(), paths.end());
    std::sort(sorted.begin(), sorted.end());
    const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
    if (dup != sorted.end()) throw PlacementError("the path " + std::string(*dup) + " occurs twice");
  }
  const std::size_t pairs = (n + 4) / 5;
  const auto entries = static_cast<std::uint32_t>(n);
  constexpr std::size_t kFree = ~std::size_t{0};

  std::vector<AssetHashes> hashes(n);
  std::vector<std::size_t> slot_owner(n);
  std::vector<std::uint64_t> tried_at(n);
  std::uint64_t generation = 0;
  std::vector<std::string> unplaced;
  std::uint64_t state = seed;

  for (int attempt = 1; attempt <= max_keys; ++attempt) {
    const std::uint64_t key = splitmix64(state);
    std::vector<std::vector<std::size_t>> buckets(pairs);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = asset_hashes(key, paths[i]);
      buckets[hashes[i].g % pairs].push_back(i);
    }
    std::vector<std::size_t> bucket_order(pairs);
    for (std::size_t b = 0; b < pairs; ++b) bucket_order[b] = b;
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    std::fill(slot_owner.begin(), slot_owner.end(), kFree);
    std::vector<Displacement> disps(pairs, Displacement{0, 0});
    unplaced.clear();
    for (const std::size_t b : bucket_order) {
      const auto& bucket = buckets[b];
      if (bucket.empty()) break;  // sorted by size: the rest are empty too
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < entries && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < entries && !placed; ++d2) {
          ++generation;
          bool fits = true;
          for (const std::size_t i : bucket) {
            const std::uint32_t slot = asset_displace(hashes[i], d1, d2, entries);
            if (slot_owner[slot] != kFree || tried_at[slot] == generation) {
              fits = false;
              break;
            }
            tried_at[slot] = generation;
          }
          if (!fits) continue;
          for (const std::size_t i : bucket) slot_owner[asset_displace(hashes[i], d1, d2, entries)] = i;
          disps[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        for (const std::size_t i : bucket) unplaced.push_back(paths[i]);
        break;
      }
    }
    if (unplaced.empty()) {
      index.key = key;
      index.disps = std::move(disps);
      index.order = slot_owner;
      index.keys_tried = attempt;
      return index;
    }
  }
  std::string message = "cannot place every path in the hash index after " + std::to_string(max_keys) +
                        " keys; last unplaced:";
  for (const auto& p : unplaced) message += " " + p;
  throw PlacementError(message);
}

int quality_for(std::size_t size) {
  if (size <= (1u << 20)) return 11;
  if (size <= (4u << 20)) return 9;
  return 5;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, int quality) {
  const int lgwin = data.size() > (1u << 22) ? 24 : BROTLI_DEFAULT_WINDOW;
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + (data.size() >> 2) + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(quality, lgwin, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, out.data())) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

bool write_if_changed(const fs::path& file, std::string_view content) {
  std::error_code ec;
  if (fs::exists(file, ec)) {
    const std::vector<std::uint8_t> old = read_file(file);
    if (std::string_view(reinterpret_cast<const char*>(old.data()), old.size()) == content) return false;
  }
  write_file(file, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  return true;
}

GenResult generate(const GenOptions& options) {
  const fs::path out = fs::absolute(options.out);
  const fs::path blob_dir = out / (options.name + "_blobs");
  fs::create_directories(blob_dir);

  const std::vector<SourceFile> files = collect_files(options.dist);
  if (files.empty()) throw std::runtime_error("no files in " + options.dist.string());
  if (options.require_index &&
      std::none_of(files.begin(), files.end(), [](const SourceFile& f) { return f.path == "/index.html"; })) {
    throw std::runtime_error("no index.html in " + options.dist.string() + " (build the web application first)");
  }

  // Compress in parallel; cached blobs (named by content and quality) are reused as they are.
  std::vector<Prepared> prepared(files.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  const unsigned threads = std::max(1u, std::min<unsigned>(options.threads ? options.threads : std::thread::hardware_concurrency(),
                                                           static_cast<unsigned>(files.size())));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        try {
          prepared[i] = prepare(files[i], blob_dir);
        } catch (...) {
          std::lock_guard lock(failure_lock);
          if (!failure) failure = std::current_exception();
          next = files.size();
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);

  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);

  GenResult result;
  result.index = build_index(paths);
  result.files = files.size();

  // Check the index with the very lookup the program uses.
  {
    std::vector<AssetEntry> probe(files.size());
    for (std::size_t slot = 0; slot < files.size(); ++slot) probe[slot].path = paths[result.index.order[slot]];
    const AssetTable table{result.index.key, result.index.disps, probe};
    for (const auto& p : paths) {
      const AssetEntry* e = asset_slot(table, p);
      if (e == nullptr || e->path != p) throw PlacementError("the hash index does not find " + p);
    }
  }

  // One symbol per distinct blob; identical files share their bytes.
  std::map<std::string, std::size_t> blob_symbol;
  std::vector<std::string> blob_order;
  for (const auto& p : prepared) {
    if (blob_symbol.emplace(p.blob, blob_order.size()).second) {
      blob_order.push_back(p.blob);
      result.compressed_bytes += p.compressed;
    }
    result.expanded_bytes += p.expanded;
    result.compressed_now += p.compressed_now ? 1 : 0;
  }
  const std::string prefix = "norvela_" + options.name + "_blob_";

  std::ostringstream s;
  s << "/* Generated by asset_gen from " << fs::absolute(options.dist).generic_string()
    << "; do not edit. */\n";
  s << "\t.section .rodata.norvela_assets,\"a\",@progbits\n";
  for (std::size_t k = 0; k < blob_order.size(); ++k) {
    const std::string sym = prefix + std::to_string(k);
    s << "\t.globl " << sym << "\n\t.hidden " << sym << "\n\t.type " << sym << ", @object\n\t.p2align 4\n"
      << sym << ":\n\t.incbin " << asm_string((blob_dir / blob_order[k]).generic_string()) << "\n\t.size " << sym
      << ", . - " << sym << "\n";
  }
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream c;
  c << "// Generated by asset_gen from the web application's build output; do not edit.\n"
    << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
    << "#include \"norvela/asset_table.hpp\"\n\n"
    << "extern \"C\" {\n";
  for (std::size_t k = 0; k < blob_order.size(); ++k) c << "extern const std::uint8_t " << prefix << k << "[];\n";
  c << "}\n\nnamespace norvela {\n\nnamespace {\n\n";
  c << "constexpr Displacement kDisplacements[] = {\n";
  for (const auto& d : result.index.disps) c << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  c << "};\n\n";
  c << "constinit const AssetEntry kEntries[] = {\n";
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const std::size_t i = result.index.order[slot];
    c << "    {std::string_view(" << cpp_literal(paths[i]) << ", " << paths[i].size() << "), " << prefix
      << blob_symbol.at(prepared[i].blob) << ", " << prepared[i].compressed << "u, " << prepared[i].expanded
      << "u},\n";
  }
  c << "};\n\n";
  char key[32];
  std::snprintf(key, sizeof key, "0x%016llxULL", static_cast<unsigned long long>(result.index.key));
  c << "constinit const AssetTable kTable{" << key << ", std::span<const Displacement>(kDisplacements),\n"
    << "                                 std::span<const AssetEntry>(kEntries)};\n\n";
  c << "}  // namespace\n\nconst AssetTable& " << options.name << "() { return kTable; }\n\n}  // namespace norvela\n";

  result.source = out / (options.name + ".cpp");
  result.assembly = out / (options.name + ".S");
  result.wrote_assembly = write_if_changed(result.assembly, s.str());
  result.wrote_source = write_if_changed(result.source, c.str());

  // Drop blobs of files that changed or went away.
  for (const auto& entry : fs::directory_iterator(blob_dir)) {
    if (!blob_symbol.contains(entry.path().filename().string())) fs::remove(entry.path());
  }
  return result;
}

}  // namespace norvela::assetgen
