// The planner between the comparison and the file: which instructions it
// makes of given records, with the inputs' bytes deciding how far copies
// grow into new data.
#include <gtest/gtest.h>

#include <random>

#include "varnick/format/delta_errors.hpp"
#include "cached_input.hpp"
#include "delta_planner.hpp"
#include "delta_test_support.hpp"

namespace varnick::delta::testing {
namespace {

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

DiffInfo copy(std::uint64_t target_offset, std::int64_t source_offset, std::uint64_t size) {
  return {target_offset, size, source_offset};
}
DiffInfo fresh(std::uint64_t target_offset, std::uint64_t size) { return {target_offset, size, kNewData}; }

PlannedInstruction copied(std::uint64_t target_offset, std::uint64_t source_offset, std::uint64_t size,
                          std::uint64_t period = 0) {
  return {{RecordKind::copy, source_offset, size, period}, target_offset};
}
PlannedInstruction added(std::uint64_t target_offset, std::uint64_t size) {
  return {{RecordKind::new_data, 0, size}, target_offset};
}

// What the planner makes of `records` with the source's bytes at hand, and
// without them (a delta made from a signature: then it reads neither input,
// copies join by their offsets alone, and none grows or joins a repeated
// copy because the bytes agree).
struct Case {
  const char* name;
  Bytes source, target;
  std::vector<DiffInfo> records;
  std::vector<PlannedInstruction> with_source, without_source;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const Bytes kBase = random_bytes(100, 1);
// "abcd", four zeros, "efgh", eight zeros.
const Bytes kZeroTails = bytes_of("abcd") + Bytes(4, 0) + bytes_of("efgh") + Bytes(8, 0);

const Case kCases[] = {
    {"copies_that_continue_are_one", kBase, kBase,
     {copy(0, 0, 8), copy(8, 8, 8), copy(16, 16, 84)}, {copied(0, 0, 100)}, {copied(0, 0, 100)}},
    // The last copy takes part of the range: still one; then one that does
    // not start the range again.
    {"copies_of_one_range_in_a_row_are_one_repeated_copy", Bytes(8, 'a'), Bytes(23, 'a'),
     {copy(0, 0, 4), copy(4, 0, 4), copy(8, 0, 4), copy(12, 0, 3), copy(15, 0, 4), copy(19, 4, 4)},
     {copied(0, 0, 15, 4), copied(15, 0, 8)}, {copied(0, 0, 15, 4), copied(15, 0, 8)}},
    // A copy from elsewhere with the bytes the repeated one gives next joins
    // it, where those bytes can be read.
    {"a_copy_with_the_bytes_that_come_next_joins_a_repeated_copy", bytes_of("abcdabcdab"), bytes_of("abcdabcdabcdab"),
     {copy(0, 0, 4), copy(4, 0, 4), copy(8, 4, 4), copy(12, 8, 2)}, {copied(0, 0, 14, 4)},
     {copied(0, 0, 8, 4), copied(8, 4, 6)}},
    {"a_copy_with_other_bytes_does_not", bytes_of("abcdabcdaX"), bytes_of("abcdabcdaX"),
     {copy(0, 0, 4), copy(4, 0, 4), copy(8, 8, 2)}, {copied(0, 0, 8, 4), copied(8, 8, 2)},
     {copied(0, 0, 8, 4), copied(8, 8, 2)}},
    {"new_data_in_a_row_is_one", kBase, random_bytes(30, 2), {fresh(0, 10), fresh(10, 20)}, {added(0, 30)},
     {added(0, 30)}},
    // The target agrees with the source for 60 bytes, far past the 8-byte copy.
    {"a_copy_grows_forward_past_its_block", kBase, slice(kBase, 0, 60) + bytes_of("XYZ"),
     {copy(0, 0, 8), fresh(8, 55)}, {copied(0, 0, 60), added(60, 3)}, {copied(0, 0, 8), added(8, 55)}},
    {"a_copy_grows_backward_past_its_block", kBase, bytes_of("ZZ") + slice(kBase, 10, 50),
     {fresh(0, 30), copy(30, 38, 12)}, {added(0, 2), copied(2, 10, 40)}, {added(0, 30), copied(30, 38, 12)}},
    // New bytes that turn out to be the source's: the copies on both sides
    // meet and become one.
    {"new_data_swallowed_from_both_sides", kBase, kBase,
     {copy(0, 0, 8), fresh(8, 84), copy(92, 92, 8)}, {copied(0, 0, 100)},
     {copied(0, 0, 8), added(8, 84), copied(92, 92, 8)}},
    {"growth_stops_where_the_bytes_differ_on_each_side", kBase,
     slice(kBase, 0, 20) + bytes_of("!") + slice(kBase, 21, 100),
     {copy(0, 0, 8), fresh(8, 80), copy(88, 88, 12)}, {copied(0, 0, 20), added(20, 1), copied(21, 21, 79)},
     {copied(0, 0, 8), added(8, 80), copied(88, 88, 12)}},
    {"growth_stops_at_the_source_end", bytes_of("abc"), bytes_of("abcabc"),
     {copy(0, 0, 3), fresh(3, 3)}, {copied(0, 0, 3), added(3, 3)}, {copied(0, 0, 3), added(3, 3)}},
    {"growth_stops_at_the_source_start", bytes_of("abc"), bytes_of("cabc"),
     {fresh(0, 1), copy(1, 0, 3)}, {added(0, 1), copied(1, 0, 3)}, {added(0, 1), copied(1, 0, 3)}},
    {"no_records", kBase, {}, {}, {}, {}},
    // A zero tail that the comparison pointed at the first zero block: the
    // source has the same zeros right after the copy before it, which takes
    // it over, and the stretch is one copy again.
    {"a_copy_takes_over_copies_of_the_bytes_that_follow_it", kZeroTails, kZeroTails,
     {copy(0, 0, 4), copy(4, 4, 4), copy(8, 8, 4), copy(12, 4, 4), copy(16, 4, 4)}, {copied(0, 0, 20)},
     {copied(0, 0, 12), copied(12, 4, 8, 4)}},
    {"but_not_where_the_source_goes_on_otherwise", bytes_of("abcd") + Bytes(4, 0) + bytes_of("efghwxyz"),
     bytes_of("abcd") + Bytes(4, 0) + bytes_of("efgh") + Bytes(4, 0),
     {copy(0, 0, 4), copy(4, 4, 4), copy(8, 8, 4), copy(12, 4, 4)}, {copied(0, 0, 12), copied(12, 4, 4)},
     {copied(0, 0, 12), copied(12, 4, 4)}},
};

class Planner : public ::testing::TestWithParam<Case> {};

std::vector<PlannedInstruction> planned(DeltaPlanner& planner) {
  std::vector<PlannedInstruction> made;
  while (const auto instruction = planner.next()) made.push_back(*instruction);
  return made;
}

TEST_P(Planner, MakesTheseInstructions) {
  const Case& c = GetParam();
  MemoryInput source(c.source), target(c.target);
  DeltaPlanner planner(c.records, &source, c.source.size(), target);
  EXPECT_EQ(planned(planner), c.with_source);
}

TEST_P(Planner, MakesTheseWithoutTheSource) {
  const Case& c = GetParam();
  MemoryInput target(c.target);
  target.fail_reads_from(0, EIO);  // any read would show
  DeltaPlanner planner(c.records, nullptr, c.source.size(), target);
  EXPECT_EQ(planned(planner), c.without_source);
}

INSTANTIATE_TEST_SUITE_P(Cases, Planner, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Planner, AnInputThatShrankIsRefused) {
  const Bytes target = slice(kBase, 0, 60) + bytes_of("XYZ");
  const Bytes shrunk = cut_to(kBase, 10);
  MemoryInput source(shrunk), target_input(target);
  const std::vector<DiffInfo> records = {copy(0, 0, 8), fresh(8, 55)};
  DeltaPlanner planner(records, &source, kBase.size(), target_input);
  EXPECT_THROW(planner.next(), FileProblem);
}

// Pieces read through the cache are the input's bytes, wherever they lie:
// in a page, across pages, past the input's end, longer than the cache
// takes, in an input larger than the cache holds (pages evicted, read
// again, read ahead); and a read that fails fails through it too.
TEST(CachedInput, DeliversTheInputsBytes) {
  for (const std::size_t size : {std::size_t{200000}, std::size_t{6} << 20}) {
    const Bytes bytes = random_bytes(size, 51);
    MemoryInput inner(bytes);
    CachedInput cached(inner);
    std::mt19937 random(52);
    Bytes piece(2 * CachedInput::kWindowBytes);
    std::uint64_t walker = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::uint64_t offset = i % 3 == 0   ? random() % bytes.size()
                                   : i % 3 == 1 ? (i * 997) % (bytes.size() + 100)
                                                : (walker += 1 + random() % 3000) % (bytes.size() + 100);
      const std::size_t length = 1 + random() % (i % 10 == 0 ? piece.size() : 300);
      const std::size_t expected = offset >= bytes.size() ? 0 : std::min<std::size_t>(length, bytes.size() - offset);
      ASSERT_EQ(cached.read_at(piece.data(), length, offset), expected) << offset << " " << length;
      ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(expected),
                             bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
    EXPECT_FALSE(cached.read_failed());
  }
  const Bytes bytes = random_bytes(200000, 51);
  Bytes piece(CachedInput::kWindowBytes);
  MemoryInput failing(bytes);
  failing.fail_reads_from(150000, 5);
  CachedInput through(failing);
  EXPECT_EQ(through.read_at(piece.data(), 100, 1000), 100u);
  EXPECT_LT(through.read_at(piece.data(), 100, 160000), 100u);
  EXPECT_TRUE(through.read_failed());
  EXPECT_EQ(through.read_error().error_number, 5);
}

}  // namespace
}  // namespace varnick::delta::testing
