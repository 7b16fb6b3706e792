// The browser side of tools/bench-road.sh: sends page requests to a proxy on 127.0.0.1, one new
// connection per request as a browser talks to tarnwick.
//
//   road_client once   PORT PATH COOKIE              prints the whole answer (head and body)
//   road_client serial PORT PATH COOKIE N            N requests one after another; prints each latency
//                                                    in microseconds, one a line
//   road_client load   PORT PATH COOKIE CONNS SECS   CONNS connections at a time for SECS seconds; prints
//                                                    "pages <n> seconds <s> short <k>"
// An answer is read to the end of its Content-Length body (or to the close). `short` counts answers
// whose body is shorter than 1 KB, which a page answer never is. Exit status 1 when a request fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fetch_once.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using tarnwick::bench::fetchOnce;

size_t bodySize(const std::string& answer) { return tarnwick::bench::answerBody(answer).size(); }

int serial(int port, const std::string& request, int count) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    std::string answer = fetchOnce(port, request);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (bodySize(answer) < 1024) {
      std::fprintf(stderr, "short answer: %.300s\n", answer.c_str());
      return 1;
    }
  }
  for (double us : micros) std::printf("%.1f\n", us);
  return 0;
}

int load(int port, const std::string& request, int connections, double seconds) {
  std::atomic<long> pages{0};
  std::atomic<long> shortAnswers{0};
  Clock::time_point start = Clock::now();
  Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < end) {
        std::string answer = fetchOnce(port, request);
        ++(bodySize(answer) < 1024 ? shortAnswers : pages);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("pages %ld seconds %.3f short %ld\n", pages.load(), took, shortAnswers.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: road_client once|serial|load PORT PATH COOKIE [N | CONNS SECS]\n");
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  std::string request =
      std::string("GET ") + argv[3] +
      " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Mozilla/5.0 Chrome/120.0\r\nCookie: PHPSESSID=" + argv[4] +
      "\r\n\r\n";
  if (mode == "once") {
    std::string answer = fetchOnce(port, request);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return answer.empty() ? 1 : 0;
  }
  if (mode == "serial" && argc == 6) return serial(port, request, std::atoi(argv[5]));
  if (mode == "load" && argc == 7) return load(port, request, std::atoi(argv[5]), std::atof(argv[6]));
  std::fprintf(stderr, "road_client: bad arguments\n");
  return 2;
}
