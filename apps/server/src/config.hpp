#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace norvela {

struct RateRule {
  int count = 0;        // events allowed per window
  int windowSec = 60;
};

struct Config {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8787;
  std::string dbPath = "norvela.db";
  std::string webRoot;                 // empty: the web application is not served
  std::vector<std::string> origins;    // allowed page origins (CORS)
  std::string publicBase;              // e.g. https://api.example.com; defaults to the listen address
  // Outgoing mail.
  std::string smtpUrl, smtpUser, smtpPassword, smtpFrom = "Norvela <no-reply@norvela.localhost>";
  std::string smtpCapture;             // test switch: append mails to this file instead of sending
  // Social sign-in.
  std::string googleClientId, googleJwks = "https://www.googleapis.com/oauth2/v3/certs";
  std::string appleClientId, appleJwks = "https://appleid.apple.com/auth/keys";
  std::string releasesDir;
  bool trustProxy = false;             // take the client address from X-Forwarded-For
  bool accessLog = true;               // one line per request on standard error (no query strings)
  int threads = 0;                     // network threads (0: hardware concurrency, at least 2)
  int workers = 4;                     // request handler threads
  int hashThreads = 2;                 // password hashing threads, apart from the request workers
  int hashQueue = 64;                  // sign-ins waiting for a hashing thread before 503
  int wsIdleSec = 30;                  // relay sockets are pinged after half of this
  size_t wsQueueBytes = 24u << 20;     // a relay reader further behind than this is dropped
  int pairCodeSec = 600;
  int handoffCodeSec = 300;
  int otpSec = 600;
  RateRule signInRate{20, 60};
  RateRule claimRate{10, 60};
  RateRule otpRate{5, 600};
  RateRule reportRate{30, 60};
  RateRule feedbackRate{10, 60};

  bool emailCodes() const { return !smtpUrl.empty() || !smtpCapture.empty(); }
  bool originAllowed(const std::string& origin) const;
};

// Defaults, then the JSON file named by NORVELA_CONFIG, then NORVELA_* variables.
// Throws std::runtime_error with a readable message on a bad setting.
Config loadConfig();

}  // namespace norvela
