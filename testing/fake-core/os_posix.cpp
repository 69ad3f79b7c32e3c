/*
 * Linux side of the fake core's OS layer. Termination signals are blocked in the calling thread
 * and then collected by a detached thread that loops on sigwait. Each URL fetch uses a fresh
 * libcurl easy handle, throws the body away and maps only the result code to a FetchOutcome.
 */
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "os.h"

void onTermination(bool ignore, std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any other thread exists so that later threads inherit the mask. Otherwise the
  // signal could land on one of them and take its default action instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([ignore, set, handler = std::move(handler)] {
    int sig = 0;
    for (;;) {
      sigwait(&set, &sig);
      if (!ignore) handler();
    }
  }).detach();
}

void initFetch() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

FetchOutcome fetchUrl(const std::string& url, long timeoutMs, const std::string& caFile) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return FetchOutcome::error;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OPERATION_TIMEDOUT) return FetchOutcome::timeout;
  return rc == CURLE_OK ? FetchOutcome::ok : FetchOutcome::error;
}
