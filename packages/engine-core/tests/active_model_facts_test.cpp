/*
 * Checks that a key-value cache layout is computed correctly from a model's GGUF metadata. The
 * metadata is written as JSON text in a table, parsed by one helper and passed to
 * layout_from_gguf, and the result is compared with numbers worked out by hand. Rows share no
 * state, so their order carries no meaning and a new case only needs a new row. Two smaller tests
 * cover the lookup of a single metadata value and the place of the model info file under the home
 * folder.
 */
#include "active_model/facts.hpp"
#include "base/saturating.hpp"
#include "json/value.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tessivar::active_model {
namespace {

// Parses a row's text and reports bad JSON as a test failure instead of stopping. The report
// matters because the fallback is a null value, and a null value gives no layout: without it, a
// typo in a row that expects no layout would go unnoticed.
nlohmann::json meta(std::string_view text) {
  auto value = json::parse(text);
  // ADD_FAILURE marks the test as failed and carries on. The fatal macros contain a bare return,
  // which does not compile in a function that returns a value.
  if (!value) ADD_FAILURE() << "bad test JSON: " << text;
  return value ? *value : nlohmann::json();
}

// One row: metadata going in, layout coming out. The three layout numbers are bytes per token for
// full layers, bytes per token for sliding layers, and the cell count at which the sliding part
// stops growing. That last number is the window plus 1024, so a window of 100 gives 1124, and it
// is 0 when the window is zero or absent. It depends on the window alone: the row without a
// pattern has no sliding layers and still expects 2048.
struct LayoutCase {
  const char* name;
  // Keys carry the architecture as a prefix. When a value length is absent the key length stands
  // in for it: key length 256, 34 layers and 4 heads give 34 x 4 x (256 + 256) x 2 = 139264.
  const char* metadata;
  // Empty means that no layout can be computed, which differs from a layout of zeros. Zero blocks
  // is a valid answer of {0, 0, 0}, while a missing, negative, fractional or textual block count
  // yields nothing. The same holds for more than 65536 blocks, and for a key length that would
  // have to be derived from a missing or zero head count.
  std::optional<KvLayout> layout;
};

using saturating::kMax;

// Per-layer bytes are heads x (K + V) x 2; each expectation is worked out
// by hand in its comment.
const LayoutCase kLayoutCases[] = {
    // K = V = 4096 / 32 = 128; 32 x 8 x 256 x 2.
    {"derived key length",
     R"({"general.architecture":"llama","llama.block_count":32,"llama.attention.head_count":32,
         "llama.attention.head_count_kv":8,"llama.embedding_length":4096})",
     KvLayout{131072, 0, 0}},
    // Full layers 5, 11, 17, 23, 29: 5 x 4 x 512 x 2; the other 29 slide.
    {"sliding-window pattern",
     R"({"general.architecture":"gemma3","gemma3.block_count":34,"gemma3.attention.head_count_kv":4,
         "gemma3.attention.key_length":256,"gemma3.attention.value_length":256,
         "gemma3.attention.sliding_window":1024,"gemma3.attention.sliding_window_pattern":6})",
     KvLayout{20480, 118784, 2048}},
    {"window without a pattern: all layers full",
     R"({"general.architecture":"gemma3","gemma3.block_count":34,"gemma3.attention.head_count_kv":4,
         "gemma3.attention.key_length":256,"gemma3.attention.sliding_window":1024})",
     KvLayout{139264, 0, 2048}},
    // Layers 0 and 2 slide with Kswa + Vswa = 10, layer 1 is full with 30.
    {"pattern array and swa lengths",
     R"({"general.architecture":"a","a.block_count":3,"a.attention.head_count_kv":1,"a.attention.key_length":10,
         "a.attention.value_length":20,"a.attention.key_length_swa":5,"a.attention.value_length_swa":5,
         "a.attention.sliding_window":100,"a.attention.sliding_window_pattern":[true,false,true]})",
     KvLayout{60, 40, 1124}},
    // Vswa falls back to V (20), not to Kswa: 1 x (4 + 20) x 2 for layer 0.
    {"value length swa defaults to value length",
     R"({"general.architecture":"a","a.block_count":2,"a.attention.head_count_kv":1,"a.attention.key_length":10,
         "a.attention.value_length":20,"a.attention.key_length_swa":4,
         "a.attention.sliding_window":8,"a.attention.sliding_window_pattern":2})",
     KvLayout{60, 48, 1032}},
    {"zero window: no sliding layers",
     R"({"general.architecture":"a","a.block_count":2,"a.attention.head_count_kv":1,"a.attention.key_length":1,
         "a.attention.sliding_window":0,"a.attention.sliding_window_pattern":2})",
     KvLayout{8, 0, 0}},
    // Layers 3, 7, ..., 47: 12 x 8 x 256 x 2.
    {"full attention interval",
     R"({"general.architecture":"q","q.block_count":48,"q.attention.head_count_kv":8,"q.attention.key_length":128,
         "q.full_attention_interval":4})",
     KvLayout{49152, 0, 0}},
    // The array decides, the interval is ignored: layers 1 and 3 (past the
    // array's end) keep a cache, 2 x 2 x 128 x 2.
    {"recurrent layers",
     R"({"general.architecture":"q","q.block_count":4,"q.attention.head_count_kv":2,"q.attention.key_length":64,
         "q.full_attention_interval":4,"q.attention.recurrent_layers":[true,false,true]})",
     KvLayout{1024, 0, 0}},
    {"recurrent that is not an array counts as absent",
     R"({"general.architecture":"q","q.block_count":4,"q.attention.head_count_kv":2,"q.attention.key_length":64,
         "q.full_attention_interval":4,"q.attention.recurrent_layers":true})",
     KvLayout{512, 0, 0}},
    // (8 + 4 + 0 + 2) x 128 x 2.
    {"per-layer kv heads",
     R"({"general.architecture":"a","a.block_count":4,"a.attention.head_count_kv":[8,4,0,2],"a.attention.key_length":64})",
     KvLayout{3584, 0, 0}},
    {"short per-layer array adds nothing past its end",
     R"({"general.architecture":"a","a.block_count":4,"a.attention.head_count_kv":[8,4],"a.attention.key_length":64})",
     KvLayout{3072, 0, 0}},
    // K = 512 / 4 (the first layer's count); (4 + 4 + 2 + 2) x 256 x 2.
    {"kv heads fall back to a head count array",
     R"({"general.architecture":"a","a.block_count":4,"a.attention.head_count":[4,4,2,2],"a.embedding_length":512})",
     KvLayout{6144, 0, 0}},
    {"kv heads fall back to a head count number",
     R"({"general.architecture":"a","a.block_count":2,"a.attention.head_count":4,"a.attention.key_length":8})",
     KvLayout{256, 0, 0}},
    // Only 6 of 10 layers keep their own cache: 6 x 1 x 2 x 2.
    {"shared kv layers",
     R"({"general.architecture":"a","a.block_count":10,"a.attention.head_count_kv":1,"a.attention.key_length":1,
         "a.attention.shared_kv_layers":4})",
     KvLayout{24, 0, 0}},
    {"shared equal to blocks",
     R"({"general.architecture":"a","a.block_count":10,"a.attention.head_count_kv":1,"a.attention.key_length":1,
         "a.attention.shared_kv_layers":10,"a.attention.sliding_window":512,"a.attention.sliding_window_pattern":2})",
     KvLayout{0, 0, 1536}},
    {"shared above blocks",
     R"({"general.architecture":"a","a.block_count":10,"a.attention.head_count_kv":1,"a.attention.key_length":1,
         "a.attention.shared_kv_layers":12})",
     KvLayout{0, 0, 0}},
    {"zero blocks", R"({"general.architecture":"a","a.block_count":0,"a.attention.key_length":1})", KvLayout{0, 0, 0}},
    {"at the layer cap",
     R"({"general.architecture":"a","a.block_count":65536,"a.attention.head_count_kv":1,"a.attention.key_length":1})",
     KvLayout{262144, 0, 0}},
    {"past the layer cap", R"({"general.architecture":"a","a.block_count":65537,"a.attention.key_length":1})",
     std::nullopt},
    {"block count far past the cap",
     R"({"general.architecture":"a","a.block_count":18446744073709551615,"a.attention.key_length":1})", std::nullopt},
    {"huge heads saturate",
     R"({"general.architecture":"a","a.block_count":2,"a.attention.head_count_kv":18446744073709551615,
         "a.attention.key_length":1})",
     KvLayout{kMax, 0, 0}},
    {"huge lengths and window saturate",
     R"({"general.architecture":"a","a.block_count":2,"a.attention.head_count_kv":1,
         "a.attention.key_length":18446744073709551615,"a.attention.value_length":18446744073709551615,
         "a.attention.sliding_window":18446744073709551615,"a.attention.sliding_window_pattern":2})",
     KvLayout{kMax, kMax, kMax}},
    {"head count zero while deriving",
     R"({"general.architecture":"a","a.block_count":2,"a.attention.head_count":0,"a.embedding_length":512})",
     std::nullopt},
    {"no head count while deriving", R"({"general.architecture":"a","a.block_count":2,"a.embedding_length":512})",
     std::nullopt},
    {"no embedding while deriving", R"({"general.architecture":"a","a.block_count":2,"a.attention.head_count":4})",
     std::nullopt},
    {"no block count", R"({"general.architecture":"a","a.attention.key_length":1})", std::nullopt},
    {"block count with a fraction", R"({"general.architecture":"a","a.block_count":2.0,"a.attention.key_length":1})",
     std::nullopt},
    {"negative block count", R"({"general.architecture":"a","a.block_count":-2,"a.attention.key_length":1})",
     std::nullopt},
    {"block count as text", R"({"general.architecture":"a","a.block_count":"2","a.attention.key_length":1})",
     std::nullopt},
    {"keys of another architecture", R"({"general.architecture":"a","b.block_count":2,"b.attention.key_length":1})",
     std::nullopt},
    {"architecture not a text", R"({"general.architecture":7,"7.block_count":2,"7.attention.key_length":1})",
     std::nullopt},
    {"no architecture", R"({"llama.block_count":2,"llama.attention.key_length":1})", std::nullopt},
    {"empty object", "{}", std::nullopt},
    {"not an object", "[1,2]", std::nullopt},
    {"null", "null", std::nullopt},
};

// Runs each row by itself. A pattern given as a number N makes every Nth layer full, counting from
// one, so a pattern of 2 over two layers leaves layer 0 sliding and layer 1 full. A full attention
// interval picks layers the same way, but the layers in between add nothing at all instead of
// sliding. Shared layers are subtracted from the block count and stop at zero: 12 shared of 10
// leaves 0, not a wrapped huge number.
TEST(GgufLayout, HandComputedTable) {
  // EXPECT keeps the loop going after a mismatch, so one run shows all failing rows, and the
  // streamed name tells which row it was.
  for (const LayoutCase& c : kLayoutCases) EXPECT_EQ(layout_from_gguf(meta(c.metadata)), c.layout) << c.name;
}

// Looks up values by architecture and key, which together form one flat member name such as
// "llama.block_count". A null pointer is the answer for a name that is not there and for metadata
// that is not an object.
TEST(GgufLayout, ValueLookup) {
  nlohmann::json m = meta(R"({"llama.block_count":32,"llama.attention.head_count":[1,2]})");
  // Must be an ASSERT: the next line dereferences the pointer, so the test has to end here if the
  // lookup found nothing.
  ASSERT_NE(gguf_value(m, "llama", "block_count"), nullptr);
  EXPECT_EQ(*gguf_value(m, "llama", "block_count"), 32);
  // The dot inside the key does not lead into a nested object; it is part of the flat name. Array
  // values come back whole, here with both elements.
  EXPECT_EQ(gguf_value(m, "llama", "attention.head_count")->size(), 2u);
  EXPECT_EQ(gguf_value(m, "qwen", "block_count"), nullptr);
  EXPECT_EQ(gguf_value(meta("[]"), "llama", "block_count"), nullptr);
  // The string's content equals the name being looked up, yet the result is null, because only
  // members of an object count.
  EXPECT_EQ(gguf_value(meta("\"llama.block_count\""), "llama", "block_count"), nullptr);
}

// The temporary home has to exist before the path is asked for, and stay in scope during the
// comparison, since the expected path is built from it.
TEST(GgufLayout, InfoPathIsInTheEngineFolder) {
  testing::TempHome home;
  EXPECT_EQ(model_info_path(), home.path() / ".tessivar" / "engine" / "model-info.json");
}

}  // namespace
}  // namespace tessivar::active_model
