// Template build time per shape at its default A: with an empty Bessel-zero cache (a fresh ShapeLib per
// build, as after start-up) and with the cache already holding the zeros (every later rebuild).

#include "shapes/ShapeLib.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

quelto::TemplateParams defaultParams (int shape)
{
    quelto::TemplateParams p;
    p.shape = shape;
    p.A = quelto::shapeTable[shape].def;
    return p;
}

void coldCache (benchmark::State& state, int shape)
{
    const auto p = defaultParams (shape);
    for (auto _ : state)
    {
        quelto::ShapeLib lib;
        auto t = lib.buildTemplate (p);
        benchmark::DoNotOptimize (t);
    }
}

void warmCache (benchmark::State& state, int shape)
{
    const auto p = defaultParams (shape);
    quelto::ShapeLib lib;
    lib.buildTemplate (p);
    for (auto _ : state)
    {
        auto t = lib.buildTemplate (p);
        benchmark::DoNotOptimize (t);
    }
}

const bool registered = [] {
    for (int shape = 0; shape < quelto::numShapes; ++shape)
    {
        const std::string id = quelto::shapeTable[shape].id;
        benchmark::RegisterBenchmark (("cold/" + id).c_str(), coldCache, shape)->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark (("warm/" + id).c_str(), warmCache, shape)->Unit (benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace
