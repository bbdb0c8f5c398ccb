// mockllm: gzip bodies (zlib with gzip framing), whole, flushed piece by piece, or corrupt.
#include "mockllm.hpp"

#include <zlib.h>

#include <array>

namespace mockllm {

namespace {

// Runs deflate over `in` with `flush`, appending everything produced to `out`.
void deflateInto(z_stream& z, std::string_view in, int flush, std::string& out) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> buf;
    int ret = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        ret = deflate(&z, flush);
        out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && ret == Z_OK));
}

struct gzipWriter {
    z_stream z{};
    gzipWriter() { deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
    ~gzipWriter() { deflateEnd(&z); }
    gzipWriter(const gzipWriter&) = delete;
    gzipWriter& operator=(const gzipWriter&) = delete;
};

}  // namespace

std::string gzipEncode(std::string_view data) {
    gzipWriter w;
    std::string out;
    deflateInto(w.z, data, Z_FINISH, out);
    return out;
}

std::vector<std::string> gzipPieces(const std::vector<std::string>& pieces) {
    if (pieces.empty()) return {gzipEncode({})};
    gzipWriter w;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string piece;
        deflateInto(w.z, pieces[i], i + 1 == pieces.size() ? Z_FINISH : Z_SYNC_FLUSH, piece);
        out.push_back(std::move(piece));
    }
    return out;
}

std::string gzipCorrupt(std::string_view data) {
    gzipWriter w;
    std::string out;
    deflateInto(w.z, data.substr(0, data.size() / 2), Z_FULL_FLUSH, out);
    // The stream is now byte-aligned: 0xff starts a final block of the reserved type 3.
    out += "\xff\xff\xff\xff\x00\x13\x37";
    return out;
}

}  // namespace mockllm
