/*
 * Builds a plain-text mail message with Date, Message-ID and MIME headers, turns the body into
 * CRLF lines with SMTP dot-stuffing, then either appends it to the capture file or hands it to
 * libcurl's SMTP client. In capture mode each message is followed by a lone dot line, and the
 * mutex keeps appends from concurrent senders apart. For the relay, readChunk feeds the finished
 * message to curl in pieces through an Upload cursor.
 */
#include "mailer.hpp"

#include <curl/curl.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "crypto.hpp"

namespace norvela {

namespace {
// The address part of "Name <addr>" or the whole text.
std::string bareAddress(const std::string& from) {
  auto a = from.find('<'), b = from.find('>');
  if (a != std::string::npos && b != std::string::npos && b > a) return from.substr(a + 1, b - a - 1);
  return from;
}

// Refusing CR or LF in To and Subject keeps a value from ending its header line and starting a new
// header or the body.
bool headerSafe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// Read cursor over the finished message; data points at send's local msg, which lives until
// curl_easy_perform returns.
struct Upload {
  const std::string* data;
  size_t pos = 0;
};

// libcurl read callback: copies at most size*n bytes from the cursor and advances it; returning 0
// once everything is taken tells curl the upload is done.
size_t readChunk(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t room = size * n, left = u->data->size() - u->pos;
  size_t take = left < room ? left : room;
  std::memcpy(buf, u->data->data() + u->pos, take);
  u->pos += take;
  return take;
}
}  // namespace

void Mailer::send(const std::string& to, const std::string& subject, const std::string& text) {
  if (!headerSafe(to) || !headerSafe(subject)) throw std::runtime_error("mail header holds a line break");
  char date[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The Date header is in RFC 5322 form and always UTC, since the fields come from gmtime_r.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string domain = bareAddress(c_.smtpFrom);
  // Message-ID domain: the text after the first '@' of the sender address, or the whole address
  // when it has none.
  domain = domain.substr(domain.find('@') == std::string::npos ? 0 : domain.find('@') + 1);
  std::string msg = "Date: " + std::string(date) + "\r\nTo: <" + to + ">\r\nFrom: " + c_.smtpFrom +
                    "\r\nMessage-ID: <" + newUuid() + "@" + domain + ">\r\nSubject: " + subject +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // Dot-stuffing and CRLF line ends for SMTP.
  std::string body;
  // Splits on LF and drops a CR before it, so LF and CRLF input both end as CRLF; a line starting
  // with '.' gets a second dot so the relay does not take it as the end of data. Example: "hi\n.x"
  // becomes "hi\r\n..x\r\n". The <= bound gives an empty text or a trailing newline one last empty
  // line.
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '.') line.insert(line.begin(), '.');
    body += line + "\r\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  msg += body;

  // Capture mode returns before any network use; the "\r\n.\r\n" written after each message marks
  // where it ends in the file.
  if (!c_.smtpCapture.empty()) {
    std::lock_guard<std::mutex> g(captureMutex_);
    std::ofstream out(c_.smtpCapture, std::ios::app | std::ios::binary);
    if (!out) throw std::runtime_error("cannot write the mail capture file");
    out << msg << "\r\n.\r\n";
    return;
  }

  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("mail: curl failed to start");
  // Envelope recipient list for RCPT TO; it is freed after perform whether or not the transfer
  // worked.
  struct curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
  Upload up{&msg};
  curl_easy_setopt(curl, CURLOPT_URL, c_.smtpUrl.c_str());
  if (!c_.smtpUser.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, c_.smtpUser.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, c_.smtpPassword.c_str());
  }
  // Upgrade plain connections with STARTTLS where the relay offers it.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  // The envelope sender is the bare address in angle brackets, while the From header keeps any
  // display name.
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + bareAddress(c_.smtpFrom) + ">").c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readChunk);
  curl_easy_setopt(curl, CURLOPT_READDATA, &up);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // Caps the whole transfer at 20 seconds; NOSIGNAL keeps curl's timeouts from using signals in
  // this multithreaded process.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  // The list and the handle are both freed before a failure becomes an exception.
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("mail: ") + curl_easy_strerror(rc));
}

}  // namespace norvela
