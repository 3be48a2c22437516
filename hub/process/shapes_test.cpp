/*
 * Holds the compiled-in document to its source file and to a fixed set of keys. The first test
 * compares bytes; the second parses the same text and checks each shape both ways, that required
 * keys are present with the right type and that no unlisted key appears.
 */
#include "hub/process/shapes.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "base/fs/fs.h"

namespace zelm::process {
namespace {

TEST(Shapes, DocumentIsTheFileByteForByte) {
  // Whoever runs the test has to set ZELM_SHAPES_FILE to the document's path; without it the test
  // ends here instead of reading from a null path.
  const char* path = std::getenv("ZELM_SHAPES_FILE");
  ASSERT_NE(path, nullptr);
  auto file = fs::read_file(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(shapes_document(), *file);
  EXPECT_TRUE(shapes_document().ends_with("\n"));
  EXPECT_TRUE(shapes_document().starts_with("#"));
}

TEST(Shapes, EveryShapeHasTheRequiredKeys) {
  toml::table doc;
  try {
    doc = toml::parse(shapes_document());
  } catch (const toml::parse_error& e) {
    FAIL() << e.description();
  }
  EXPECT_EQ(doc.size(), 1u) << "the only top-level key is `shape`";
  const toml::array* shapes = doc["shape"].as_array();
  ASSERT_NE(shapes, nullptr);
  EXPECT_GE(shapes->size(), 6u);
  const std::string_view strings[] = {"name", "description", "profile", "cloud", "target",
                                      "install", "size", "status"};
  const std::string_view lists[] = {"features", "connectors", "endpoints", "prereqs"};
  const std::string_view optional_strings[] = {"model", "notes"};
  for (const auto& node : *shapes) {
    const toml::table* shape = node.as_table();
    ASSERT_NE(shape, nullptr);
    // A shape without a string name is reported as "?", so the later messages still print.
    std::string name = (*shape)["name"].value_or(std::string("?"));
    for (auto key : strings) EXPECT_TRUE((*shape)[key].is_string()) << name << "." << key;
    for (auto key : lists) EXPECT_TRUE((*shape)[key].is_array()) << name << "." << key;
    for (auto key : optional_strings) {
      if (shape->contains(key)) {
        EXPECT_TRUE((*shape)[key].is_string()) << name << "." << key;
      }
    }
    if (shape->contains("upstreams")) {
      EXPECT_TRUE((*shape)["upstreams"].is_array()) << name;
    }
    // Catches a misspelled optional key, which the checks above would pass as absent; a new key
    // must join one of the lists.
    for (const auto& [key, value] : *shape) {
      (void)value;
      bool known = false;
      for (auto k : strings) known |= key.str() == k;
      for (auto k : lists) known |= key.str() == k;
      for (auto k : optional_strings) known |= key.str() == k;
      known |= key.str() == "upstreams";
      EXPECT_TRUE(known) << name << " has unknown key " << key.str();
    }
  }
}

}  // namespace
}  // namespace zelm::process
