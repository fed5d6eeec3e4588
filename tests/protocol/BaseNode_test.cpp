/*
 * Checks the text that BaseNode's object, array and value writers build. Two small subclasses
 * write a fixed shape in toString() and then return the base's text, which the tests compare with
 * exact strings.
 */
#include "protocol/BaseNode.h"

#include <gtest/gtest.h>

namespace tenvik::protocol::test {
namespace {

// A node that writes a fixed shape, for checking the writers.
class SampleNode : public BaseNode {
 public:
  std::string toString() override {
    startObj();
    setProperty("a");
    setValue(1);
    setProperty("b");
    setValue("x, y");
    setProperty("s");
    startObj();
    setProperty("n");
    // A whole double prints without a fraction, as "2".
    setValue(2.0);
    endObj();
    setProperty("t");
    startArray();
    setValue(std::string("u"));
    setValue(true);
    endArray();
    endObj();
    return BaseNode::toString();
  }
};

class EmptyNode : public BaseNode {
 public:
  std::string toString() override {
    startObj();
    endObj();
    return BaseNode::toString();
  }
};

TEST(BaseNode, WritesNestedObjectsAndArrays) {
  SampleNode node;
  EXPECT_EQ(node.toString(), "{ a : 1, b : x, y, s : { n : 2 }, t : [ u, true ] }");
}

TEST(BaseNode, PrintingTwiceGivesTheSameText) {
  SampleNode node;
  const std::string first = node.toString();
  // The second call writes the whole shape again on the same node, so text left from the first
  // would show here.
  EXPECT_EQ(node.toString(), first);
}

TEST(BaseNode, EmptyObjectAndEmptyNode) {
  EmptyNode empty;
  EXPECT_EQ(empty.toString(), "{  }");
  BaseNode nothing;
  EXPECT_EQ(nothing.toString(), "");
}

}  // namespace
}  // namespace tenvik::protocol::test
