// The catalog the engine ships with. It is part of the build and trusted as
// it is: neither signed nor put through the content checks.
#include "catalog/catalog.hpp"

#include <cstdlib>

namespace tessivar::catalog {

namespace {

// The models known until a newer catalog is installed, as JSON for read_catalog. Version 1 is the
// number to beat: a signed catalog with version 1 leaves this one in use, version 2 replaces it.
// content_problem does not run on this text, so an edit has to keep its rules by hand: ids and
// tags unique, a colon and no ":latest" ending in each tag, sizes above 0, contexts of at least
// 2048, https links. The raw string ends at the first closing parenthesis followed by a double
// quote, so no description may end in a parenthesis.
constexpr std::string_view kBuiltin = R"({"format":2,"version":1,"families":[
{"id":"qwen3.5","name":"Qwen 3.5","models":[
{"id":"qwen3.5-0.8b","name":"Qwen3.5 0.8B","tag":"qwen3.5:0.8b","sizeGb":1.2,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3.5","description":"Smallest Qwen3.5. Fast drafts and simple edits on any machine."},
{"id":"qwen3.5-2b","name":"Qwen3.5 2B","tag":"qwen3.5:2b-q4_K_M","sizeGb":1.9,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3.5","description":"Light model for laptops without a dedicated GPU."},
{"id":"qwen3.5-4b","name":"Qwen3.5 4B","tag":"qwen3.5:4b-q4_K_M","sizeGb":3.3,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3.5","description":"Good balance of speed and quality for 6–8 GB GPUs."},
{"id":"qwen3.5-9b","name":"Qwen3.5 9B","tag":"qwen3.5:9b-q4_K_M","sizeGb":6.6,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3.5","description":"Best all-round Qwen3.5 for coding agents on 10–12 GB GPUs."},
{"id":"qwen3.5-27b","name":"Qwen3.5 27B","tag":"qwen3.5:27b-q4_K_M","sizeGb":17.0,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3.5","description":"Dense 27B. Strong reasoning; needs a 24 GB GPU."},
{"id":"qwen3.5-35b-a3b","name":"Qwen3.5 35B A3B","tag":"qwen3.5:35b-a3b-q4_K_M","sizeGb":22.0,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3.5","description":"MoE with 3B active parameters. Fast for its size."}]},
{"id":"qwen3-vl","name":"Qwen3 Vision","models":[
{"id":"qwen3-vl-2b","name":"Qwen3 Vision 2B Instruct","tag":"qwen3-vl:2b-instruct-q4_K_M","sizeGb":1.9,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3-vl","description":"Reads screenshots and UI mockups. Text and image input."},
{"id":"qwen3-vl-4b","name":"Qwen3 Vision 4B Instruct","tag":"qwen3-vl:4b-instruct-q4_K_M","sizeGb":3.3,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3-vl","description":"Multimodal model for text and vision tasks."},
{"id":"qwen3-vl-8b","name":"Qwen3 Vision 8B Instruct","tag":"qwen3-vl:8b-instruct-q4_K_M","sizeGb":6.1,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3-vl","description":"Stronger vision and coding. Needs a 10 GB GPU."},
{"id":"qwen3-vl-30b-a3b","name":"Qwen3 Vision 30B A3B Instruct","tag":"qwen3-vl:30b-a3b-instruct-q4_K_M","sizeGb":20.0,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/qwen3-vl","description":"MoE vision model with 3B active parameters."}]},
{"id":"gemma4","name":"Gemma 4","models":[
{"id":"gemma4-e2b","name":"Gemma4 E2B","tag":"gemma4:e2b-it-q4_K_M","sizeGb":4.6,"vision":true,"maxContext":131072,"link":"https://ollama.com/library/gemma4","description":"Effective 2B model built for on-device use. Multimodal."},
{"id":"gemma4-e4b","name":"Gemma4 E4B","tag":"gemma4:e4b-it-q4_K_M","sizeGb":6.6,"vision":true,"maxContext":131072,"link":"https://ollama.com/library/gemma4","description":"Effective 4B model. Multimodal."},
{"id":"gemma4-12b","name":"Gemma4 12B","tag":"gemma4:12b-it-q4_K_M","sizeGb":8.0,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/gemma4","description":"Dense 12B. Good quality on 12 GB GPUs."},
{"id":"gemma4-26b-a4b","name":"Gemma4 26B A4B","tag":"gemma4:26b-a4b-it-q4_K_M","sizeGb":18.0,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/gemma4","description":"MoE with 4B active parameters. Multimodal."},
{"id":"gemma4-31b","name":"Gemma4 31B","tag":"gemma4:31b-it-q4_K_M","sizeGb":20.0,"vision":true,"maxContext":262144,"link":"https://ollama.com/library/gemma4","description":"Largest dense Gemma 4. Needs a 24 GB GPU."}]},
{"id":"liquid","name":"Liquid AI","models":[
{"id":"lfm2.5-8b-a1b","name":"LFM2.5 8B A1B","tag":"lfm2.5:8b-a1b-q4_K_M","sizeGb":5.2,"vision":false,"maxContext":32768,"link":"https://ollama.com/library/lfm2.5","description":"Edge model built for fast, reliable tool calling."},
{"id":"lfm2-24b-a2b","name":"LFM2 24B A2B","tag":"lfm2:24b-q4_K_M","sizeGb":14.0,"vision":false,"maxContext":32768,"link":"https://ollama.com/library/lfm2","description":"24B MoE with 2B active parameters."}]}]})";

}  // namespace

// Parses the text on the first call and hands out copies of that one result afterwards. The
// language runs the initializer of a function-local static once, so threads that arrive during the
// first call wait for it. load_from calls this before it looks at the cached file, so a text that
// does not parse stops the engine even when a newer catalog was saved.
Catalog builtin() {
  static const Catalog catalog = [] {
    // Checks only that the JSON fits the Catalog shape; a duplicate tag, for example, would pass
    // here and find_model would return the first entry.
    auto read = read_catalog(kBuiltin);
    // The text is part of the build; an engine that cannot read it is broken.
    if (!read) std::abort();
    // The result is known to hold a catalog by now, so it can be moved out instead of copying
    // every family and model.
    return std::move(read).value();
  }();
  // A copy, because CatalogStore moves its argument into its own shared object; the static has to
  // stay whole for later calls.
  return catalog;
}

}  // namespace tessivar::catalog
