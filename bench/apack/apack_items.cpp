// apack_items DATA [STREAM [FROM TO]]: lists the items of STREAM (a bare
// stream of DATA, from any compressor of the format) next to those of our own
// stream for DATA, and shows where ours spends more bits: a summary per item
// kind, then, between positions where both streams start an item, the
// stretches where ours spends most bits more, item by item (or the items
// over [FROM, TO) of DATA, with the bits spent before FROM and over it).
// ReadStreamItems reads the items as the format describes them; each stream is also
// depacked by Decompress and must give DATA.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apack/apack.h"
#include "apack/stream_items.h"

namespace {

using apack::StreamItem;

// The names the summary and the listings use for each kind of item.
const char* KindName(apack::ItemKind kind) {
  switch (kind) {
    case apack::ItemKind::kLiteral: return "literal";
    case apack::ItemKind::kSingle: return "single";
    case apack::ItemKind::kShort: return "short";
    case apack::ItemKind::kNormal: return "normal";
    case apack::ItemKind::kRepeat: return "repeat";
  }
  return "";
}

std::optional<apack::Bytes> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return apack::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bits spent before each position of DATA (items charged where they start).
std::vector<std::uint32_t> BitsBefore(const std::vector<StreamItem>& items, std::size_t size) {
  std::vector<std::uint32_t> before(size + 1, 0);
  std::uint32_t total = 0;
  std::size_t pos = 1;
  for (const StreamItem& item : items) {
    for (; pos <= item.pos; ++pos) before[pos] = total;
    total += item.bits;
  }
  for (; pos <= size; ++pos) before[pos] = total;
  return before;
}

void Summary(const char* who, const std::vector<StreamItem>& items) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> kinds;  // count, bits
  std::size_t total = 0;
  for (const StreamItem& item : items) {
    auto& [count, bits] = kinds[KindName(item.item.kind)];
    ++count;
    bits += item.bits;
    total += item.bits;
  }
  std::printf("%-10s %8zu bits:", who, total);
  for (const auto& [kind, cb] : kinds) std::printf("  %s %zu (%zu b)", kind.c_str(), cb.first, cb.second);
  std::printf("\n");
}

void PrintWindow(const char* who, const std::vector<StreamItem>& items, std::size_t from, std::size_t to) {
  std::printf("  %s:", who);
  for (const StreamItem& item : items) {
    const apack::Item& it = item.item;
    if (item.pos + it.length <= from || item.pos >= to) continue;
    if (it.kind == apack::ItemKind::kLiteral || it.kind == apack::ItemKind::kSingle) {
      std::printf(" %c", it.kind == apack::ItemKind::kLiteral ? 'L' : 'S');
    } else {
      std::printf(" %c%u@%u", it.kind == apack::ItemKind::kRepeat ? 'R' : it.kind == apack::ItemKind::kShort ? 's' : 'N',
                  it.length, it.offset);
      if (it.length > 8) std::printf("[%zu]", item.pos);
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: apack_items DATA [STREAM]\n");
    return 2;
  }
  const std::optional<apack::Bytes> data = ReadFile(argv[1]);
  if (!data || data->empty()) return 1;
  const apack::Bytes ours = apack::Compress(*data);
  const std::optional<apack::Bytes> theirs = argc > 2 ? ReadFile(argv[2]) : std::nullopt;
  for (const apack::Bytes* stream : {&ours, theirs ? &*theirs : nullptr}) {
    if (stream && apack::Decompress(*stream).data != *data) {
      std::fprintf(stderr, "apack_items: a stream does not depack to DATA\n");
      return 1;
    }
  }
  const std::vector<StreamItem> our_items = apack::ReadStreamItems(ours);
  std::printf("ours %zu bytes", ours.size());
  if (theirs) std::printf(", other %zu bytes", theirs->size());
  std::printf("\n");
  Summary("ours", our_items);
  if (!theirs) return 0;
  const std::vector<StreamItem> their_items = apack::ReadStreamItems(*theirs);
  Summary("other", their_items);

  const std::vector<std::uint32_t> a = BitsBefore(our_items, data->size());
  const std::vector<std::uint32_t> b = BitsBefore(their_items, data->size());
  if (argc > 4) {
    const std::size_t from = std::min<std::size_t>(std::strtoul(argv[3], nullptr, 0), data->size());
    const std::size_t to = std::min<std::size_t>(std::strtoul(argv[4], nullptr, 0), data->size());
    std::printf("[%zu, %zu): ours %u bits before, %u over it; other %u before, %u over it\n", from, to,
                a[from], a[to] - a[from], b[from], b[to] - b[from]);
    PrintWindow("ours ", our_items, from, to);
    PrintWindow("other", their_items, from, to);
    return 0;
  }
  // Between positions where both streams start an item, the stretches
  // where ours spends most bits more.
  std::vector<bool> our_start(data->size() + 1, false);
  for (const StreamItem& item : our_items) our_start[item.pos] = true;
  our_start[data->size()] = true;
  std::vector<std::size_t> common{1};
  for (const StreamItem& item : their_items) {
    if (item.pos > 1 && our_start[item.pos]) common.push_back(item.pos);
  }
  common.push_back(data->size());
  std::vector<std::pair<long, std::size_t>> losses;  // bits, index into common
  long positive = 0, negative = 0;
  for (std::size_t i = 0; i + 1 < common.size(); ++i) {
    const std::size_t from = common[i], to = common[i + 1];
    const long loss = (static_cast<long>(a[to]) - a[from]) - (static_cast<long>(b[to]) - b[from]);
    (loss > 0 ? positive : negative) += loss;
    if (loss != 0) losses.emplace_back(loss, i);
  }
  std::sort(losses.rbegin(), losses.rend());
  std::printf("between common item starts: ours loses %ld bits, gains %ld\n", positive, -negative);
  for (std::size_t i = 0; i < std::min<std::size_t>(8, losses.size()) && losses[i].first > 0; ++i) {
    const std::size_t from = common[losses[i].second], to = common[losses[i].second + 1];
    std::printf("[%zu, %zu) ours %+ld bits\n", from, to, losses[i].first);
    PrintWindow("ours ", our_items, from, to);
    PrintWindow("other", their_items, from, to);
  }
  return 0;
}
