// Turns the front-end build's output folder into C++ source for the embedded file table:
// brotli streams (identical files stored once), a perfect-hash map, the SHA-256 hash sources of
// every script and of each page's inline scripts.
//
// usage: embed_gen <output folder> <generated .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_table.h"

namespace fs = std::filesystem;
using quillmat::config::asset_hash;

namespace {

struct File {
    std::string key;
    std::string bytes;
    std::size_t stream = 0;
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
    return s.str();
}

std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string hash_source(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                                  static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

// Contents of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = html.find("<script", at)) != std::string::npos) {
        const auto tag_end = html.find('>', at);
        if (tag_end == std::string::npos) break;
        const auto close = html.find("</script>", tag_end);
        if (close == std::string::npos) break;
        const std::string tag = html.substr(at, tag_end - at);
        if (tag.find(" src=") == std::string::npos) {
            out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        }
        at = close;
    }
    return out;
}

struct PerfectHash {
    std::vector<std::uint32_t> displacements;
    std::vector<int> slots;  // file index or -1
};

// Hash-and-displace: keys are split into buckets by a first hash; each bucket, largest first,
// gets the smallest displacement that puts all its keys into free slots.
PerfectHash build_perfect_hash(const std::vector<File>& files) {
    const std::size_t n = std::max<std::size_t>(files.size(), 1);
    for (std::size_t extra = 0;; ++extra) {
        const std::size_t slot_count = n + n / 4 + extra;
        const std::size_t bucket_count = std::max<std::size_t>(1, (n + 3) / 4);
        std::vector<std::vector<int>> buckets(bucket_count);
        for (std::size_t i = 0; i < files.size(); ++i) {
            buckets[asset_hash(0, files[i].key) % bucket_count].push_back(static_cast<int>(i));
        }
        std::vector<std::size_t> order(bucket_count);
        for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return buckets[a].size() > buckets[b].size();
        });

        PerfectHash ph{std::vector<std::uint32_t>(bucket_count, 1),
                       std::vector<int>(slot_count, -1)};
        bool ok = true;
        for (std::size_t b : order) {
            bool placed = false;
            for (std::uint32_t d = 1; d < 100000 && !placed; ++d) {
                std::vector<std::size_t> taken;
                for (int f : buckets[b]) {
                    const std::size_t s = asset_hash(d, files[f].key) % slot_count;
                    if (ph.slots[s] != -1 ||
                        std::find(taken.begin(), taken.end(), s) != taken.end()) {
                        break;
                    }
                    taken.push_back(s);
                }
                if (taken.size() != buckets[b].size()) continue;
                for (std::size_t k = 0; k < taken.size(); ++k) ph.slots[taken[k]] = buckets[b][k];
                ph.displacements[b] = d;
                placed = true;
            }
            if (!placed) {
                ok = false;
                break;
            }
        }
        if (ok) return ph;
    }
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string generate(std::vector<File>& files) {
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

    std::vector<std::string> streams;
    std::map<std::string, std::size_t> by_content;
    for (auto& f : files) {
        auto [it, fresh] = by_content.try_emplace(f.bytes, streams.size());
        if (fresh) streams.push_back(brotli(f.bytes));
        f.stream = it->second;
    }

    std::ostringstream out;
    out << "// Generated by embed_gen from the front-end build. Do not edit.\n"
        << "#include \"config/asset_table.h\"\n\n"
        << "namespace {\n\nusing namespace quillmat::config;\n\n";
    for (std::size_t s = 0; s < streams.size(); ++s) {
        out << "const std::uint8_t stream" << s << "[] = {";
        for (std::size_t i = 0; i < streams[s].size(); ++i) {
            if (i % 24 == 0) out << "\n   ";
            out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(streams[s][i])) << ',';
        }
        out << "\n};\n";
    }

    const PerfectHash ph = build_perfect_hash(files);
    out << "\nconst AssetEntry slots[] = {\n";
    for (int f : ph.slots) {
        if (f < 0) {
            out << "    {},\n";
        } else {
            out << "    {" << cpp_string(files[f].key) << ", stream" << files[f].stream
                << ", sizeof stream" << files[f].stream << "},\n";
        }
    }
    out << "};\n\nconst std::uint32_t displacements[] = {";
    for (auto d : ph.displacements) out << d << ", ";
    out << "};\n\n";

    // Every script of the output, and per page the inline scripts it carries.
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& f : files) {
        if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) {
            script_hashes.push_back(hash_source(f.bytes));
        } else if (f.key.ends_with(".html")) {
            std::vector<std::string> hashes;
            for (const auto& s : inline_scripts(f.bytes)) hashes.push_back(hash_source(s));
            pages.emplace_back(f.key, std::move(hashes));
        }
    }
    out << "const std::string_view script_hashes[] = {\n";
    for (const auto& h : script_hashes) out << "    " << cpp_string(h) << ",\n";
    if (script_hashes.empty()) out << "    {},\n";
    out << "};\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        out << "const std::string_view page" << p << "_hashes[] = {";
        for (const auto& h : pages[p].second) out << cpp_string(h) << ", ";
        if (pages[p].second.empty()) out << "{}";
        out << "};\n";
    }
    out << "const PageHashes pages[] = {\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        out << "    {" << cpp_string(pages[p].first) << ", std::span(page" << p << "_hashes, "
            << pages[p].second.size() << ")},\n";
    }
    if (pages.empty()) out << "    {},\n";
    out << "};\n\n}  // namespace\n\n"
        << "const quillmat::config::AssetTable& quillmat::config::embedded_assets() {\n"
        << "    static const AssetTable table{slots, displacements, std::span(script_hashes, "
        << script_hashes.size() << "), std::span(pages, " << pages.size() << ")};\n"
        << "    return table;\n}\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_gen <output folder> <generated .cpp>\n";
        return 2;
    }
    try {
        const fs::path root = argv[1];
        std::vector<File> files;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            files.push_back(File{"/" + e.path().lexically_relative(root).generic_string(),
                                 read(e.path())});
        }
        if (files.empty()) throw std::runtime_error("no files in " + root.string());
        const std::string text = generate(files);
        const fs::path target = argv[2];
        // Leave an unchanged file alone so that its library is not rebuilt.
        if (fs::exists(target) && read(target) == text) return 0;
        std::ofstream(target, std::ios::binary) << text;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "embed_gen: " << e.what() << '\n';
        return 1;
    }
}
