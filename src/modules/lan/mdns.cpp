/*
 * Translates DNS messages to packets and back, and with them announces one service instance and
 * finds others on the local network. Advertise opens a socket and starts a thread in Serve, which
 * decodes incoming queries, matches them against the stored record and replies; StopAdvertising
 * ends that thread before it closes the socket. Browse uses a socket of its own, pools the records
 * of decoded responses until its time is up, and has Gather join them by name. The responder's
 * socket, port, running flag and record are shared between callers and the thread under one mutex.
 */
#include "modules/lan/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/core/strings.h"

namespace orv::lan {

namespace dns {

namespace {

constexpr uint16_t kClassIN = 1;
constexpr size_t kMaxName = 255;

// High byte first, as DNS wants it: 5353 (0x14E9) goes out as 0x14, 0xE9.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Writes each label behind its length and ends with a zero byte, without compression: "a.local"
// becomes 1 'a' 5 'local' 0, nine bytes. Empty labels are skipped, because a zero length in the
// middle would end the name early. A label is cut at 63 bytes, since the top two bits of the
// length byte mark a pointer.
void PutName(std::string& out, std::string_view name) {
  for (const auto& label : str::Split(name, ".")) {
    if (label.empty()) continue;
    const size_t n = std::min<size_t>(label.size(), 63);
    out += static_cast<char>(n);
    out.append(label, 0, n);
  }
  out += '\0';
}

// A cursor over one packet with a sticky failure flag: a read past the end gives zero or an empty
// string and clears ok_, which is not set again. Decode can therefore read several fields in a row
// and check Ok() once afterwards. The packet's bytes must outlive the reader, which holds only a
// view.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Ok() const { return ok_; }
  size_t Pos() const { return pos_; }
  void Skip(size_t n) {
    if (pos_ + n > data_.size()) ok_ = false;
    else pos_ += n;
  }
  uint8_t U8() {
    if (pos_ + 1 > data_.size()) return Fail8();
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint16_t U16() { return static_cast<uint16_t>((U8() << 8) | U8()); }
  uint32_t U32() { return (static_cast<uint32_t>(U16()) << 16) | U16(); }
  std::string Bytes(size_t n) {
    if (pos_ + n > data_.size()) {
      ok_ = false;
      return "";
    }
    std::string out(data_.substr(pos_, n));
    pos_ += n;
    return out;
  }
  // A name at the current position, following compression pointers backwards only.
  std::string Name() {
    std::string name;
    size_t at = pos_;
    bool jumped = false;
    for (int hops = 0; ok_; ++hops) {
      // Labels and pointers both count as hops. The limit is needed besides the backwards test,
      // because a pointer may lead to an earlier label that runs forward into the same pointer
      // again.
      if (at >= data_.size() || hops > 128) return FailName();
      const uint8_t len = static_cast<uint8_t>(data_[at]);
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= data_.size()) return FailName();
        // The low 14 bits are an offset from the start of the packet: 0xC0 0x0C means offset 12.
        const size_t target = ((len & 0x3f) << 8) | static_cast<uint8_t>(data_[at + 1]);
        if (target >= at) return FailName();  // only backwards: no loops
        // Only the first pointer sets where reading goes on, as the fields after the name follow
        // that pointer. With a pointer at 40 to offset 12, the labels come from 12 but the next
        // read starts at 42.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xc0) != 0) return FailName();
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return name;
      }
      if (at + 1 + len > data_.size()) return FailName();
      if (!name.empty()) name += '.';
      name.append(data_.substr(at + 1, len));
      // The limit is measured on the dotted text built so far, so a name that keeps growing
      // through pointers is given up early.
      if (name.size() > kMaxName) return FailName();
      at += 1 + len;
    }
    return "";
  }

 private:
  uint8_t Fail8() {
    ok_ = false;
    return 0;
  }
  std::string FailName() {
    ok_ = false;
    return "";
  }
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string Encode(const Message& m) {
  std::string out;
  Put16(out, m.id);
  // 0x8400 sets the response bit and the authoritative-answer bit; a query has no flags.
  Put16(out, m.response ? 0x8400 : 0);
  Put16(out, static_cast<uint16_t>(m.questions.size()));
  // All records are counted as answers, so the authority and additional counts that follow are
  // zero.
  Put16(out, static_cast<uint16_t>(m.records.size()));
  Put16(out, 0);
  Put16(out, 0);
  for (const auto& q : m.questions) {
    PutName(out, q.name);
    Put16(out, q.type);
    // The class field carries a flag in its top bit: a wish for a unicast reply in a question,
    // cache flush in a record.
    Put16(out, static_cast<uint16_t>(kClassIN | (q.unicast ? 0x8000 : 0)));
  }
  for (const auto& r : m.records) {
    PutName(out, r.name);
    Put16(out, r.type);
    Put16(out, static_cast<uint16_t>(kClassIN | (r.flush ? 0x8000 : 0)));
    Put32(out, r.ttl);
    // The data is built apart from the packet because its length has to be written in front of it.
    std::string rdata;
    switch (r.type) {
      case kPTR: PutName(rdata, r.target); break;
      case kSRV:
        // Priority and weight, both zero, come before the port.
        Put16(rdata, 0);
        Put16(rdata, 0);
        Put16(rdata, r.port);
        PutName(rdata, r.target);
        break;
      case kTXT:
        for (const auto& s : r.txt) {
          const size_t n = std::min<size_t>(s.size(), 255);
          rdata += static_cast<char>(n);
          rdata.append(s, 0, n);
        }
        // TXT data must hold at least one string, so an empty list is sent as one string of length
        // zero. Decode drops empty strings, which gives the empty list back.
        if (r.txt.empty()) rdata += '\0';
        break;
      case kA:
        if (r.a) rdata.append(reinterpret_cast<const char*>(r.a->data()), 4);
        break;
      case kAAAA:
        if (r.aaaa) rdata.append(reinterpret_cast<const char*>(r.aaaa->data()), 16);
        break;
      default: break;
    }
    Put16(out, static_cast<uint16_t>(rdata.size()));
    out += rdata;
  }
  return out;
}

std::optional<Message> Decode(std::string_view packet) {
  Reader in(packet);
  Message m;
  m.id = in.U16();
  m.response = (in.U16() & 0x8000) != 0;
  const uint16_t questions = in.U16();
  // The three record sections share one layout, so their counts are added and the records read in
  // one run. The sum is 32 bits wide because three 16-bit counts can exceed 65535.
  const uint32_t records = static_cast<uint32_t>(in.U16()) + in.U16() + in.U16();
  if (!in.Ok()) return std::nullopt;
  for (uint16_t i = 0; i < questions && in.Ok(); ++i) {
    Question q;
    q.name = in.Name();
    q.type = in.U16();
    q.unicast = (in.U16() & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  for (uint32_t i = 0; i < records && in.Ok(); ++i) {
    Record r;
    r.name = in.Name();
    r.type = in.U16();
    r.flush = (in.U16() & 0x8000) != 0;
    r.ttl = in.U32();
    const uint16_t length = in.U16();
    const size_t end = in.Pos() + length;
    // The declared data must lie inside the packet before any of it is read; the checks below then
    // measure against end.
    if (!in.Ok() || end > packet.size()) return std::nullopt;
    switch (r.type) {
      case kPTR: r.target = in.Name(); break;
      case kSRV:
        in.U16();
        in.U16();
        r.port = in.U16();
        r.target = in.Name();
        break;
      case kTXT:
        while (in.Ok() && in.Pos() < end) {
          const uint8_t n = in.U8();
          // A string may not run beyond its own record, even where the packet still has bytes:
          // with 4 bytes left after the length byte, a length of 5 rejects the packet.
          if (in.Pos() + n > end) return std::nullopt;
          std::string s = in.Bytes(n);
          if (!s.empty()) r.txt.push_back(std::move(s));
        }
        break;
      case kA:
        // An address of another length is left unset rather than failing the packet; its bytes are
        // skipped below.
        if (length == 4) {
          IPv4 a{};
          for (auto& b : a) b = in.U8();
          r.a = a;
        }
        break;
      case kAAAA:
        if (length == 16) {
          std::array<uint8_t, 16> a{};
          for (auto& b : a) b = in.U8();
          r.aaaa = a;
        }
        break;
      default: break;
    }
    // A name inside the data can read beyond the record's end. Checking this first also keeps the
    // subtraction in the next step from wrapping below zero.
    if (!in.Ok() || in.Pos() > end) return std::nullopt;
    in.Skip(end - in.Pos());
    m.records.push_back(std::move(r));
  }
  if (!in.Ok()) return std::nullopt;
  return m;
}

std::string PresentationText(std::string_view raw) {
  std::string out;
  // Read as unsigned, so that bytes from 0x80 up compare and print as 128 to 255: byte 0xC3
  // becomes "\195", and a line feed becomes "\010".
  for (unsigned char c : raw) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace dns

namespace {

constexpr std::string_view kDomainSuffix = ".local";

std::string ServiceName() { return std::string(kServiceType) + std::string(kDomainSuffix); }

sockaddr_in SocketAddress(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

in_addr InAddr(const IPv4& a) {
  in_addr out{};
  // The array already holds the octets in network order, so they are copied without a byte swap.
  std::memcpy(&out.s_addr, a.data(), 4);
  return out;
}

// Browse reads only the constant options and its own locals, so it needs no lock and can run while
// the responder is serving.
class Mdns final : public Discovery {
 public:
  explicit Mdns(MdnsOptions options) : options_(std::move(options)) {}
  ~Mdns() override { StopAdvertising(); }

  // Replaces a running advertisement. On failure the new socket is closed and fd_ stays -1, so
  // nothing is advertised afterwards, the earlier record included.
  Result<> Advertise(const ServiceRecord& record, std::optional<IPv4> interface) override {
    StopAdvertising();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("mdns: " + str::ErrnoText(errno));
    int one = 1;
    // Both options must be set before bind; they let this socket share the port with other
    // responders on the machine that allow it too.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in bind_to = SocketAddress(options_.bind_address, options_.port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
      std::string why = str::ErrnoText(errno);
      close(fd);
      return Fail(fmt::format("mdns: bind {}:{}: {}", options_.bind_address, options_.port, why));
    }
    if (options_.join_group) {
      ip_mreq join{};
      inet_pton(AF_INET, options_.group.c_str(), &join.imr_multiaddr);
      join.imr_interface = interface ? InAddr(*interface) : in_addr{htonl(INADDR_ANY)};
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        std::string why = str::ErrnoText(errno);
        close(fd);
        return Fail("mdns: join the group: " + why);
      }
      if (interface) {
        // Joining the group decides where packets are received; this decides where those sent to
        // the group leave.
        in_addr out = InAddr(*interface);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
      }
      unsigned char ttl = 255;
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 the system picks the port, so the real one is read back for Port().
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    std::lock_guard lock(mu_);
    // These fields must be set before the announcement, which reads the record and the socket, and
    // before the thread starts, which would return at once if running_ were false.
    fd_ = fd;
    port_ = ntohs(bound.sin_port);
    record_ = record;
    running_ = true;
    if (options_.join_group) SendToGroup(Answer(120));  // the announcement
    thread_ = std::thread([this] { Serve(); });
    return Ok();
  }

  // Does nothing when no socket is open, so Advertise and the destructor can call it freely.
  void StopAdvertising() override {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (fd_ < 0) return;
      running_ = false;
      thread = std::move(thread_);
    }
    // Joined without mu_, since Serve takes that lock to see running_ and would otherwise never
    // end. The wait is normally at most one 200 ms poll.
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mu_);
    // A TTL of zero tells listeners to forget the records. It goes out after the join, so no later
    // answer revives them, and before the close, as it needs the socket.
    if (options_.join_group) SendToGroup(Answer(0));  // the goodbye
    close(fd_);
    fd_ = -1;
    port_ = 0;
  }

  // Blocks for the whole duration even after an answer has come, since several nodes may reply.
  // Gives an empty list when no socket can be opened.
  std::vector<BrowseResult> Browse(std::chrono::milliseconds duration, std::optional<IPv4> interface) override {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    if (interface && options_.join_group) {
      in_addr out = InAddr(*interface);
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    }
    dns::Message query;
    query.questions.push_back({ServiceName(), dns::kPTR, false});
    const std::string packet = dns::Encode(query);
    // Without the group the query goes straight to the responder's bind address.
    sockaddr_in to = SocketAddress(options_.join_group ? options_.group : options_.bind_address, options_.port);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    std::vector<dns::Record> heard;
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
      // Recomputed on each pass, so a stream of packets can't stretch the wait beyond the
      // deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[9000];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto message = dns::Decode(std::string_view(buf, static_cast<size_t>(n)));
      if (!message || !message->response) continue;
      // Records are pooled over all packets, as an instance's port, text and address may arrive
      // separately.
      for (auto& r : message->records) heard.push_back(std::move(r));
    }
    close(fd);
    return Gather(heard);
  }

  uint16_t Port() const {
    std::lock_guard lock(mu_);
    return port_;
  }

 private:
  std::string InstanceName() const { return record_.instance + "." + ServiceName(); }
  std::string HostName() const { return (record_.host.empty() ? std::string("orvane") : record_.host) + std::string(kDomainSuffix); }

  // Builds the full set of records whatever was asked, so one reply is enough to reach the
  // instance. The PTR goes without the flush bit because other nodes hold records under the same
  // service name; the others belong to this instance or host alone. Call it with mu_ held, as it
  // reads record_.
  dns::Message Answer(uint32_t ttl) const {
    dns::Message m;
    m.response = true;
    dns::Record ptr{.name = ServiceName(), .type = dns::kPTR, .ttl = ttl, .target = InstanceName()};
    dns::Record srv{.name = InstanceName(), .type = dns::kSRV, .ttl = ttl, .flush = true, .target = HostName(),
                    .port = record_.port};
    dns::Record txt{.name = InstanceName(), .type = dns::kTXT, .ttl = ttl, .flush = true, .txt = record_.txt};
    m.records = {ptr, srv, txt};
    if (record_.address)
      m.records.push_back({.name = HostName(), .type = dns::kA, .ttl = ttl, .flush = true, .a = record_.address});
    return m;
  }

  bool AsksForUs(const dns::Message& query) const {
    for (const auto& q : query.questions) {
      const bool any = q.type == dns::kANY;
      if (str::EqualFold(q.name, ServiceName()) && (any || q.type == dns::kPTR)) return true;
      if (str::EqualFold(q.name, InstanceName()) && (any || q.type == dns::kSRV || q.type == dns::kTXT)) return true;
      // Without an address there is no A record to give, so a question for the host name is left
      // unanswered.
      if (record_.address && str::EqualFold(q.name, HostName()) && (any || q.type == dns::kA)) return true;
    }
    return false;
  }

  // With mu_ held.
  void SendToGroup(const dns::Message& m) {
    const std::string packet = dns::Encode(m);
    sockaddr_in to = SocketAddress(options_.group, options_.port);
    sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  void Serve() {
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mu_);
        if (!running_) return;
        fd = fd_;
      }
      pollfd p{fd, POLLIN, 0};
      // The wait is short and made without the lock, so that a stop is noticed and other methods
      // can take mu_ meanwhile.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[9000];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto query = dns::Decode(std::string_view(buf, static_cast<size_t>(n)));
      std::lock_guard lock(mu_);
      // running_ is read again because a stop may have come during the wait. Responses of other
      // nodes arrive on this socket too and are not to be answered.
      if (!running_ || !query || query->response || !AsksForUs(*query)) continue;
      dns::Message answer = Answer(120);
      answer.id = query->id;
      const std::string packet = dns::Encode(answer);
      if (ntohs(from.sin_port) != options_.port || !options_.join_group) {
        // A one-shot query: the answer goes back to the asking port.
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      } else {
        SendToGroup(answer);
      }
    }
  }

  // One result per instance of our service type that came with its port.
  static std::vector<BrowseResult> Gather(const std::vector<dns::Record>& heard) {
    std::map<std::string, BrowseResult> instances;
    std::map<std::string, std::string> host_of;
    std::map<std::string, IPv4> address_of;
    // The first pass collects instances and addresses, the second attaches ports and texts,
    // because an SRV or TXT record may come before the PTR that names its instance. Keys are
    // lowercased, as DNS names ignore case: an SRV target "Desk.local" finds the address of
    // "DESK.local". The instance keeps the spelling of its PTR.
    for (const auto& r : heard) {
      if (r.ttl == 0) continue;  // a goodbye
      std::string key = str::ToLower(r.name);
      if (r.type == dns::kPTR && str::EqualFold(r.name, ServiceName())) instances[str::ToLower(r.target)].instance = r.target;
      if (r.type == dns::kA && r.a) address_of[key] = *r.a;
    }
    for (const auto& r : heard) {
      auto it = instances.find(str::ToLower(r.name));
      if (it == instances.end() || r.ttl == 0) continue;
      if (r.type == dns::kSRV) {
        it->second.port = r.port;
        host_of[it->first] = str::ToLower(r.target);
      }
      if (r.type == dns::kTXT) {
        // A repeated TXT record replaces the earlier strings instead of adding to them.
        it->second.txt.clear();
        for (const auto& s : r.txt) it->second.txt.push_back(dns::PresentationText(s));
      }
    }
    std::vector<BrowseResult> out;
    for (auto& [key, result] : instances) {
      // No SRV record with a usable port was heard, so there is nothing to connect to. A missing
      // address, by contrast, only leaves ipv4 unset.
      if (result.port == 0) continue;
      if (auto host = host_of.find(key); host != host_of.end())
        if (auto a = address_of.find(host->second); a != address_of.end()) result.ipv4 = a->second;
      out.push_back(std::move(result));
    }
    return out;
  }

  const MdnsOptions options_;
  mutable std::mutex mu_;
  // -1 means that nothing is advertised; StopAdvertising goes by this.
  int fd_ = -1;
  uint16_t port_ = 0;
  bool running_ = false;
  ServiceRecord record_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Discovery> MdnsDiscovery(MdnsOptions options) { return std::make_unique<Mdns>(std::move(options)); }

uint16_t ResponderPort(const Discovery& discovery) {
  // Another kind of Discovery gives a null pointer here, and so port 0.
  const auto* mdns = dynamic_cast<const Mdns*>(&discovery);
  return mdns ? mdns->Port() : 0;
}

}  // namespace orv::lan
