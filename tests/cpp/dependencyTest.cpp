// The builds take LodePNG from node_modules and nlohmann/json from the system;
// these pin the releases whose behaviour the PNG files and header reading rely on.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <nlohmann/json.hpp>

#include <string>
#include <tuple>

TEST(Dependency, LodePngRelease) {
    EXPECT_EQ(std::string(LODEPNG_VERSION_STRING), "20230410");
}

TEST(Dependency, NlohmannJsonRelease) {
    const auto found = std::make_tuple(NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                                       NLOHMANN_JSON_VERSION_PATCH);
    EXPECT_GE(found, std::make_tuple(3, 11, 2))
        << "nlohmann/json " << NLOHMANN_JSON_VERSION_MAJOR << '.' << NLOHMANN_JSON_VERSION_MINOR << '.'
        << NLOHMANN_JSON_VERSION_PATCH;
}
