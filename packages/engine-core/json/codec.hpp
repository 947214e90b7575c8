// json/codec: how each field kind is read from a document, read from a tree,
// written and turned into a value, driven by the descriptors of json/shape.
// Internal to the JSON layer: records use json/record.hpp. The parts come in
// this order, as later ones name the codecs of earlier ones.
#pragma once

#include "json/codec_containers.hpp"
#include "json/codec_core.hpp"
#include "json/codec_records.hpp"
#include "json/codec_scalars.hpp"
#include "json/codec_tagged.hpp"
