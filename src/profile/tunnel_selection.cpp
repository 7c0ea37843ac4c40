// Which tunnels a list of links gives, in what order, and the id of the list: the links read
// in parts on several threads where that pays off, the records made in place.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>

#include "common/parallel.hpp"
#include "common/sha256.hpp"
#include "platform/cpus.hpp"
#include "profile/links_internal.hpp"

namespace orvelvpn::profile {

namespace {

// The local id of tunnels whose uuids come one by one, in list order: each uuid follows a
// line feed, and the first line feed is not hashed. The uuids go through a small buffer, so
// those of a large list are never held together.
class IdDigest {
 public:
  void add_uuid(std::string_view uuid) {
    if (used_ + uuid.size() + 1 > BUFFER) flush();
    if (uuid.size() + 1 > BUFFER) {
      feed("\n");
      feed(uuid);
      return;
    }
    pending_[used_++] = '\n';
    std::memcpy(pending_.data() + used_, uuid.data(), uuid.size());
    used_ += uuid.size();
  }

  std::string local_id() {
    flush();
    if (!digest_) {
      // Nothing was hashed: the id of the empty text, without setting up a digest for a
      // list that keeps no tunnel.
      static const std::string empty = sha256_hex("").substr(0, 8);
      return empty;
    }
    return digest_->hex().substr(0, 8);
  }

 private:
  // On the stack, and large enough that the digest's own cost per call does not count.
  static constexpr size_t BUFFER = size_t{4} * 1024;

  void feed(std::string_view bytes) {
    if (!started_ && !bytes.empty()) {
      bytes.remove_prefix(1);
      started_ = true;
    }
    if (bytes.empty()) return;
    if (!digest_) digest_.emplace();
    digest_->update(bytes);
  }

  void flush() {
    feed(std::string_view(pending_.data(), used_));
    used_ = 0;
  }

  std::optional<Sha256> digest_;
  std::array<char, BUFFER> pending_;
  size_t used_ = 0;
  bool started_ = false;
};

// The tunnels of the parts' kept links in order: those of priority 0, then those of
// priority 1, each in the order their links came (a stable sort by priority). The records
// are made in place, each straight where it belongs, on several threads when given.
std::vector<VlessProfile> build_tunnels(std::vector<LinkPart>& parts, size_t threads) {
  size_t total = 0, first_total = 0;
  for (const LinkPart& part : parts) {
    total += part.kept();
    first_total += part.first();
  }
  std::vector<VlessProfile> tunnels(total);
  std::vector<size_t> first_at(parts.size()), second_at(parts.size());
  for (size_t k = 0, first = 0, second = first_total; k < parts.size(); ++k) {
    first_at[k] = first;
    second_at[k] = second;
    first += parts[k].first();
    second += parts[k].kept() - parts[k].first();
  }
  auto fill_part = [&](size_t k) { parts[k].fill_into(tunnels, first_at[k], second_at[k]); };
  if (threads <= 1) {
    for (size_t k = 0; k < parts.size(); ++k) fill_part(k);
  } else {
    run_parts(parts.size(), threads, fill_part);
  }
  return tunnels;
}

}  // namespace

namespace detail {

std::size_t _threads_for(std::size_t work, std::size_t per_thread, std::size_t most) {
  const std::size_t wanted = std::min(work / std::max<std::size_t>(per_thread, 1), most);
  // The CPU count is asked for only when more than one thread would pay off.
  return wanted < 2 ? 1 : std::min(wanted, platform::usable_cpu_count());
}

std::vector<VlessProfile> _supported_tunnels(const std::vector<std::string_view>& links, std::size_t threads,
                                             bool valid_utf8, simd::Level level) {
  return _usable_tunnels(links, threads, valid_utf8, level).tunnels;
}

UsableTunnels _usable_tunnels(const std::vector<std::string_view>& links, std::size_t threads,
                              bool valid_utf8, simd::Level level) {
  // A large subscription is read in parts, on several threads where the CPUs allow: links
  // do not depend on one another, and the parts' kept links in order are those of one pass.
  // A thread pays off from about a thousand links (a few hundred microseconds).
  constexpr size_t LINKS_PER_PART = 256;
  constexpr size_t MIN_LINKS_PER_THREAD = 1024;
  constexpr size_t MAX_THREADS = 8;
  if (threads == 0) threads = _threads_for(links.size(), MIN_LINKS_PER_THREAD, MAX_THREADS);
  auto read = [&](const std::string_view* begin, const std::string_view* end, LinkPart& part) {
    part.read(begin, end, valid_utf8, level);
  };
  std::vector<LinkPart> parts(threads <= 1 ? 1 : (links.size() + LINKS_PER_PART - 1) / LINKS_PER_PART);
  std::vector<std::exception_ptr> errors(parts.size());
  if (threads <= 1) {
    read(links.data(), links.data() + links.size(), parts[0]);
  } else {
    run_parts(parts.size(), threads, [&](size_t k) {
      const std::string_view* begin = links.data() + k * LINKS_PER_PART;
      const std::string_view* end = links.data() + std::min(links.size(), (k + 1) * LINKS_PER_PART);
      try {
        read(begin, end, parts[k]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    });
    // Each part stops at its first bad link, so the earliest part's error is the first bad link's.
    for (const std::exception_ptr& error : errors) {
      if (error) std::rethrow_exception(error);
    }
  }
  std::vector<VlessProfile> tunnels = build_tunnels(parts, threads);
  IdDigest digest;
  for (const VlessProfile& p : tunnels) digest.add_uuid(p.uuid);
  return {std::move(tunnels), digest.local_id()};
}

std::string _local_id_for(const std::vector<VlessProfile>& profiles) {
  std::string joined;
  size_t size = profiles.size();
  for (const auto& p : profiles) size += p.uuid.size();
  joined.reserve(size);
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (i) joined += '\n';
    joined += profiles[i].uuid;
  }
  return sha256_hex(joined).substr(0, 8);
}

}  // namespace detail

}  // namespace orvelvpn::profile
