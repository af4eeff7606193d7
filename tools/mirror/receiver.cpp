/*
 * Decodes and stores analytics uploads and prints stored analytics files. An upload body goes
 * through DecodeUpload, which decrypts it with the hex AES key and then inflates exactly one gzip
 * member, capped near 64 MiB. Receiver::Handle checks the service state, the hashed key and the
 * moved-aside encoding header before decoding, then appends the batch under a mutex.
 * PrintAnalytics reads one JSON record per line and prints h, s, e and c records as upload,
 * session start, event and session close, remembering session numbers by UUID so close lines can
 * show them.
 */
#include "mirror/receiver.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <ctime>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <ostream>

#include <nlohmann/json.hpp>

#include "analytics/da_store.h"

namespace vellarena::mirror {
namespace {

using nlohmann::json;

// Upper bound for an inflated batch, 64 MiB; Gunzip gives up once its output passes it.
constexpr std::size_t kMaxBatch = 64 << 20;

std::optional<std::string> Decrypt(const std::string& body, const std::string& hexKey) {
  unsigned char key[16];
  // The key must be exactly 32 hex digits, read two at a time into 16 bytes; any pair stoul cannot
  // read fails the whole decryption.
  if (hexKey.size() != 32) return std::nullopt;
  for (int i = 0; i < 16; ++i) {
    try {
      key[i] = static_cast<unsigned char>(std::stoul(hexKey.substr(2 * i, 2), nullptr, 16));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // ECB with block padding always yields whole 16-byte blocks, so an empty or ragged body cannot
  // be an upload.
  if (body.empty() || body.size() % 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // One spare block of room beyond the body; the final call writes after the update's output, and
  // the string is cut to written + last afterwards.
  std::string plain(body.size() + 16, '\0');
  int written = 0, last = 0;
  // EVP_DecryptFinal_ex checks and strips the block padding, so a body that does not decrypt to
  // valid padding is refused here.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &last) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

// One whole gzip member, its CRC and length checked by zlib.
std::optional<std::string> Gunzip(const std::string& data) {
  z_stream stream{};
  // Window bits 16 + 15 accept only a gzip wrapper with a 32 KiB window, so a raw deflate or zlib
  // stream is refused.
  if (inflateInit2(&stream, 16 + 15) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int result;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // Whatever inflate produced this round is appended, including on the final call that returns
    // Z_STREAM_END.
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (result == Z_OK && out.size() <= kMaxBatch);
  // avail_in must be zero too, so any bytes after the first gzip member, such as a second member,
  // reject the upload.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

void Answer(httplib::Response& response, int code) {
  response.status = code;
  response.set_content(json{{"code", code}}.dump(), "application/json");
}

std::string Time(const json& value) {
  // Anything but an integer, including a missing field passed in as null, prints "?".
  if (!value.is_number_integer()) return "?";
  const std::time_t t = value.get<std::time_t>();
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
  return text;
}

std::string Str(const json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end()) return "";
  // Missing fields print empty; non-string values print as JSON, so 3 prints "3" and true prints
  // "true".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::optional<std::string> DecodeUpload(const std::string& body, const std::string& aesKeyHex) {
  const auto gzip = Decrypt(body, aesKeyHex);
  if (!gzip) return std::nullopt;
  return Gunzip(*gzip);
}

Receiver::Receiver(ReceiverOptions options)
    : options_(std::move(options)), hashedKey_(HexUpper(Sha1(options_.appKey))) {}

void Receiver::KeepBodyAsSent(const httplib::Request& request) {
  if (request.method != "POST" || request.path != "/receiver") return;
  // The request reaches this function as const, so the header map is edited in place through a
  // const_cast.
  auto& headers = const_cast<httplib::Request&>(request).headers;
  const auto it = headers.find("Content-Encoding");  // names compare without letter case
  if (it == headers.end()) return;
  const std::string encoding = it->second;
  // erase removes every Content-Encoding entry, while only the first value is kept under the new
  // name.
  headers.erase("Content-Encoding");
  headers.emplace("X-Content-Encoding", encoding);
}

void Receiver::Handle(const httplib::Request& request, httplib::Response& response) {
  // A down receiver answers 500 before any check, so even a wrong key gets 500.
  if (options_.down) return Answer(response, 500);
  if (request.get_header_value("Hashed-APPKEY") != hashedKey_) return Answer(response, 403);
  if (request.get_header_value("X-Content-Encoding") != "gzip") return Answer(response, 415);
  const auto batch = DecodeUpload(request.body, options_.aesKeyHex);
  // A batch must end with a newline, so every appended line is complete and the file stays one
  // record per line.
  if (!batch || batch->empty() || batch->back() != '\n') return Answer(response, 400);
  // Handlers run on several worker threads; the lock keeps two batches from interleaving in the
  // file.
  std::lock_guard lock(mutex_);
  std::ofstream out(options_.file, std::ios::binary | std::ios::app);
  out << *batch;
  out.flush();
  // Flushed first so a write failure shows in the stream state before 200 is answered.
  if (!out) return Answer(response, 500);
  Answer(response, 200);
}

bool PrintAnalytics(std::istream& in, std::ostream& out) {
  bool ok = true;
  std::string line;
  std::map<std::string, std::string> numbers;  // session identifier -> number
  for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
    if (line.empty()) continue;
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
    // so counts as a non-record line.
    const json record = json::parse(line, nullptr, false);
    if (!record.is_object()) {
      out << "line " << lineNumber << ": not a record\n";
      ok = false;
      continue;
    }
    const std::string type = Str(record, "dataType");
    const std::string uuid = Str(record, "sessionUuid");
    if (type == "h") {
      out << "upload " << Str(record, "uploadNum") << " at "
          << Time(record.value("uploadTime", json())) << ": " << Str(record, "appKey") << " "
          << Str(record, "appVersion") << " " << Str(record, "appChannel") << " (sdk "
          << Str(record, "sdkVersion") << ") on " << Str(record, "devicePlatform") << " "
          << Str(record, "deviceOs") << " " << Str(record, "deviceOsVersion") << ", "
          << Str(record, "deviceModel") << ", " << Str(record, "deviceResolution") << ", "
          << Str(record, "localeLanguage") << "/" << Str(record, "localeCountry") << ", device "
          << Str(record, "deviceUdid") << "\n";
    } else if (type == "s") {
      // Session numbers are remembered by UUID so the matching close record can print it.
      numbers[uuid] = Str(record, "sessionNum");
      out << "  session " << numbers[uuid] << " " << uuid << " started "
          << Time(record.value("sessionStartTime", json())) << " (interval "
          << Str(record, "sessionInterval") << " s)\n";
    } else if (type == "e") {
      out << "    " << Time(record.value("occurTime", json())) << " " << Str(record, "eventId");
      const std::string category = Str(record, "category"), label = Str(record, "label");
      if (!category.empty() || !label.empty()) out << " [" << category << "/" << label << "]";
      if (const auto it = record.find("attributes"); it != record.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
          out << " " << key << "=" << (value.is_string() ? value.get<std::string>() : value.dump());
        }
      }
      out << "\n";
    } else if (type == "c") {
      // operator[] gives an empty number for a close whose start was never seen.
      out << "  session " << numbers[uuid] << " closed "
          << Time(record.value("sessionCloseTime", json())) << " after "
          << Str(record, "sessionTotalLength") << " s\n";
    } else {
      // An unknown type, including a missing dataType, marks the file as bad but printing goes on.
      out << "line " << lineNumber << ": unknown record type \"" << type << "\"\n";
      ok = false;
    }
  }
  return ok;
}

}  // namespace vellarena::mirror
