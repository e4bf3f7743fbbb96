// Decoding classes and record tables, through both element types (value tree and simdjson).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qvdesk/core/json_decode.hpp"
#include "qvdesk/core/json_simdjson.hpp"

namespace qvdesk {
namespace {

// Decodes the same JSON text through the value tree and through simdjson; both must agree.
template <class Class, class T>
Result<std::optional<T>> decode_both(const std::string& text) {
    // The parsed value is kept in a named variable for the whole function, so whatever from_tree
    // was decoded from is still alive when the two results are compared.
    const JsonValue tree = JsonValue::parse(text);
    auto from_tree = json::decode_value<Class, T>(tree);
    // The elements of a simdjson DOM document live in buffers owned by the parser, so the parser
    // has to outlive every use of doc.
    simdjson::dom::parser parser;
    // simdjson reads a little past the end of its input, which padded_string allows for by holding
    // a copy of the text with spare bytes after it.
    simdjson::padded_string padded(text);
    auto doc = parser.parse(padded);
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // Result; a parse error is therefore recorded with EXPECT.
    EXPECT_FALSE(doc.error()) << text;
    auto from_dom = json::decode_value<Class, T>(doc.value());
    // Compares the whole results, so a value on one side and a failure on the other is a mismatch
    // too. This is why the callers need to inspect only the tree's result.
    EXPECT_EQ(from_tree, from_dom) << text;
    return from_tree;
}

// Counterpart of decode_both for whole records. R cannot be deduced from the text, so each caller
// names it.
template <class R>
Result<R> record_both(const std::string& text) {
    const JsonValue tree = JsonValue::parse(text);
    auto from_tree = json::decode_record<R>(tree);
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    // The parse result is unwrapped without a separate check, so the text passed in must be
    // well-formed JSON; only the decoding may fail.
    auto from_dom = json::decode_record<R>(parser.parse(padded).value());
    EXPECT_EQ(from_tree, from_dom) << text;
    return from_tree;
}

// One line of a decoding table. JSON null succeeds with an empty optional, which is a different
// outcome from a failure, hence the separate flag.
template <class T>
struct Row {
    const char* json;
    std::optional<T> expected;  // ignored when fails
    // The default lets success rows stop after two members; failure rows write {} as a placeholder
    // for expected and then true.
    bool fails = false;
};

// Runs every row through both element types. The ASSERT macros return from this function, so the
// first row with the wrong outcome ends the table, while a wrong value is recorded and the loop
// goes on.
template <class Class, class T>
void check_rows(const std::vector<Row<T>>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto got = decode_both<Class, T>(row.json);
        if (row.fails) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), ErrorKind::JsonError);
        } else {
            // The message after << is evaluated only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(got.has_value()) << got.error().payload();
            EXPECT_EQ(*got, row.expected);
        }
    }
}

// Marks rows where decoding succeeds but there is no value, as for JSON null.
constexpr std::nullopt_t absent = std::nullopt;

// An empty string is a value and stays distinct from null. Other JSON types fail instead of being
// converted to text.
TEST(DecodeClass, Text) {
    check_rows<json::Text, std::string>({
        {R"("abc")", "abc"},
        {R"("")", ""},
        {"null", absent},
        {"5", {}, true},
        {"true", {}, true},
        {"[]", {}, true},
        {"{}", {}, true},
    });
}

TEST(DecodeClass, TextOrNumberAcceptsEverything) {
    // Integers keep all their digits, up to the largest unsigned 64-bit value. 1e3 is read as a
    // floating-point number and so comes out as 1000.0. Arrays and objects become compact JSON
    // with sorted keys, so "b" before "a" in the input is reversed in the text, on the simdjson
    // side too.
    check_rows<json::TextOrNumber, std::string>({
        {R"("A-1")", "A-1"},
        {"12345", "12345"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"1e3", "1000.0"},
        {"0.1", "0.1"},
        {"2.5", "2.5"},
        {"true", "true"},
        {"false", "false"},
        {"[1,2]", "[1,2]"},
        {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
        {"null", absent},
    });
}

TEST(DecodeClass, LenientNumberNeverFails) {
    // Anything that is not a number gives an empty optional, so the result cannot tell null from a
    // wrong type. The quoted "5" is not converted either. The largest unsigned 64-bit integer is
    // accepted, rounded to the nearest double.
    check_rows<json::LenientNumber, double>({
        {"5", 5.0},
        {"-2.25", -2.25},
        {"1e3", 1000.0},
        {"18446744073709551615", 18446744073709551615.0},
        {R"("NaN")", absent},
        {R"("5")", absent},
        {"true", absent},
        {"[1]", absent},
        {R"({"a":1})", absent},
        {"null", absent},
    });
}

TEST(DecodeClass, StrictNumber) {
    // Differs from LenientNumber in that a wrong type is an error; only null still means no value.
    check_rows<json::StrictNumber, double>({
        {"5", 5.0},
        {"-0.5", -0.5},
        {"1e3", 1000.0},
        {"null", absent},
        {R"("5")", {}, true},
        {"true", {}, true},
        {"[5]", {}, true},
    });
}

TEST(DecodeClass, IntegerRangeAndForm) {
    // The form counts as well as the value: 1.0 and 1e3 are whole numbers but are written as
    // floating-point, so they fail. 9223372036854775808 is one above INT64_MAX; it would fit an
    // unsigned 64-bit integer but is still refused.
    check_rows<json::Integer, std::int64_t>({
        {"0", 0},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"null", absent},
        {"9223372036854775808", {}, true},
        {"18446744073709551615", {}, true},
        {"3.5", {}, true},
        {"1.0", {}, true},
        {"1e3", {}, true},
        {R"("5")", {}, true},
        {"false", {}, true},
    });
}

TEST(DecodeClass, SmallIntegerRange) {
    // Both limits of the 32-bit range are accepted and the next integer beyond each one fails;
    // nothing wraps around or is clamped.
    check_rows<json::SmallInteger, std::int32_t>({
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"null", absent},
        {"2147483648", {}, true},
        {"-2147483649", {}, true},
        {"2.0", {}, true},
    });
}

TEST(DecodeClass, Flag) {
    // Only the JSON literals count: neither the number 1 nor the text "true" is taken as a flag.
    check_rows<json::Flag, bool>({
        {"true", true},
        {"false", false},
        {"null", absent},
        {"1", {}, true},
        {R"("true")", {}, true},
    });
}

TEST(DecodeClass, MapOfTexts) {
    using Map = std::map<std::string, std::string>;
    // Null stands for no map only at the top; as a value inside the map it is an error. In the row
    // with "a" twice, the first value 1 has the wrong type but is replaced by "x", so it must not
    // cause a failure. With the order reversed, the last value is the bad one and decoding fails.
    check_rows<json::TextMap, Map>({
        {R"({"b":"2","a":"1"})", Map{{"a", "1"}, {"b", "2"}}},
        {"{}", Map{}},
        {"null", absent},
        {R"({"a":"1","b":2})", {}, true},
        {R"({"a":null})", {}, true},
        // A repeated key counts with its last value, on both element types.
        {R"({"a":1,"b":"2","a":"x"})", Map{{"a", "x"}, {"b", "2"}}},
        {R"({"a":"x","a":1})", {}, true},
        {R"(["a"])", {}, true},
    });
}

TEST(DecodeClass, ListOfTexts) {
    using List = std::vector<std::string>;
    // An empty array gives an empty list, not an absent one. One element of the wrong type fails
    // the whole list, and a lone string is not wrapped into a list.
    check_rows<json::TextList, List>({
        {R"(["a","b"])", List{"a", "b"}},
        {"[]", List{}},
        {"null", absent},
        {R"(["a",1])", {}, true},
        {R"("a")", {}, true},
    });
}

TEST(DecodeClass, AnyValueKeepsTree) {
    auto got = decode_both<json::AnyValue, JsonValue>(R"({"z":[1,2.5,"x"],"a":{"b":null}})");
    ASSERT_TRUE(got.has_value());
    // The dump lists "a" before "z" because the tree sorts its keys. The null inside "a" is kept
    // as a value.
    EXPECT_EQ(got->value().dump(), R"({"a":{"b":null},"z":[1,2.5,"x"]})");
    // A null at the top gives an empty optional, unlike the nested null above. The extra
    // parentheses keep the comma between the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((*decode_both<json::AnyValue, JsonValue>("null")), absent);
}

TEST(DecodeRecord, OrderFromObject) {
    // Mixes conversions in one record: the numeric orderId becomes text, the integer limitPrice
    // becomes a double, and unknownKey is skipped. The texts "NaN" for quantity and "x" for
    // legRatio are no error and leave those fields empty.
    auto order = record_both<Order>(R"({
        "account": "ACC-1", "orderId": 12345, "orderCode": "OC", "version": 3,
        "legCount": 1, "type": "LIMIT", "finalStatus": false, "quantity": "NaN",
        "limitPrice": 101, "orderChainId": "CH-9", "unknownKey": [1, 2],
        "legs": [{"instrument": "AAPL", "price": 100.5, "legRatio": "x"}],
        "instruments": {"AAPL": {"id": 1}}, "createdTime": 1700000000999
    })");
    ASSERT_TRUE(order.has_value()) << order.error().payload();
    // Starts from a default Order and sets only what should have been decoded. The final
    // comparison therefore also fails if quantity or any other field was filled unexpectedly.
    Order want;
    want.account = "ACC-1";
    want.orderId = "12345";
    want.orderCode = "OC";
    want.version = 3;
    want.legCount = 1;
    want.type = "LIMIT";
    want.finalStatus = false;
    want.limitPrice = 101.0;
    want.orderChainId = "CH-9";
    OrderLeg leg;
    leg.instrument = "AAPL";
    leg.price = 100.5;
    want.legs = std::vector<OrderLeg>{leg};
    want.instruments = JsonValue::parse(R"({"AAPL": {"id": 1}})");
    // This value does not fit in 32 bits, so it also shows that the field is decoded at 64-bit
    // width.
    want.createdTime = 1700000000999;
    EXPECT_EQ(*order, want);
}

TEST(DecodeRecord, PositionalArrayForm) {
    // In array form, elements go to the fields in their declared order: the first is account, the
    // second orderId. A short array leaves the remaining fields at their defaults.
    auto two = record_both<Order>(R"(["ACC-1", 7])");
    ASSERT_TRUE(two.has_value());
    Order want;
    want.account = "ACC-1";
    want.orderId = "7";
    EXPECT_EQ(*two, want);

    // The bracket stays open so that the same text can be closed at 27 elements or extended to 28
    // below.
    std::string full = "[";
    // 27 is the number of fields Order declares. Adding or removing a field means changing this
    // bound and the expected message below.
    for (int i = 0; i < 27; ++i) full += i ? ",null" : "null";
    auto all_null = record_both<Order>(full + "]");
    ASSERT_TRUE(all_null.has_value());
    EXPECT_EQ(*all_null, Order{});

    auto too_many = record_both<Order>(full + ",null]");
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().payload(), "expected at most 27 elements, got 28");

    // The array form also works for a record nested in an object. The first element accepts a
    // number and turns it into text.
    auto nested = record_both<Position>(R"({"positionKey": [42, "PC"]})");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->positionKey, (PositionKey{"42", "PC"}));

    // The second field accepts only text, so 2 fails where the 1 before it passed. The message
    // gives the zero-based array position, not the field's name.
    auto bad_element = record_both<PositionKey>(R"([1, 2])");
    ASSERT_FALSE(bad_element.has_value());
    EXPECT_EQ(bad_element.error().payload(), "[1]: expected a string, got 2");
}

// Messages start with the path to the bad value: a list index in brackets, a dot before a key
// inside it. When the outermost value itself is wrong, there is no path.
TEST(DecodeRecord, ErrorsNameThePlace) {
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"list element", R"([{}, {}, {}, {"time": 3.5}])", "[3].time: expected an integer, got 3.5"},
        {"nested record", R"([{"positionKey": {"positionCode": 5}}])",
         "[0].positionKey.positionCode: expected a string, got 5"},
        {"strict number as text", R"([{"quantity": "5"}])", "[0].quantity: expected a number, got \"5\""},
        {"not a record", R"([{}, 3])", "[1]: expected an object or an array, got 3"},
        {"not a list", R"({"quantity": 5})", "expected an array, got an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue tree = JsonValue::parse(c.text);
        auto got = json::decode_list<Position>(tree);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::JsonError);
        EXPECT_EQ(got.error().payload(), c.message);
    }
    // A list inside a record has its index appended to the key, giving legs[1].instrument for the
    // second leg.
    auto leg = record_both<Order>(R"({"legs": [{}, {"instrument": 1}]})");
    ASSERT_FALSE(leg.has_value());
    EXPECT_EQ(leg.error().payload(), "legs[1].instrument: expected a string, got 1");
    auto orders = json::decode_list<Order>(JsonValue::parse(R"([{}, {}, {}, {"version": 3.5}])"));
    ASSERT_FALSE(orders.has_value());
    EXPECT_EQ(orders.error().payload(), "[3].version: expected an integer, got 3.5");
}

TEST(DecodeRecord, UnknownAndMisspeltKeysIgnored) {
    auto metrics = record_both<AccountMetrics>(R"({"cashWithoutLoans": 5, "Equity": 1, "equity": 2})");
    ASSERT_TRUE(metrics.has_value());
    // Only equity is expected. Comparing the whole struct shows that the two unmatched keys
    // neither caused an error nor filled another field.
    AccountMetrics want;
    want.equity = 2.0;
    EXPECT_EQ(*metrics, want);
}

TEST(DecodeRecord, RepeatedKeyLastWinsFromElements) {
    // simdjson sees both occurrences; the value tree keeps only the last.
    const std::string text = R"({"orderId": "A", "version": 3.5, "orderId": 2, "version": 4})";
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    auto from_dom = json::decode_record<Order>(parser.parse(padded).value());
    ASSERT_TRUE(from_dom.has_value()) << from_dom.error().payload();
    EXPECT_EQ(from_dom->orderId, "2");
    EXPECT_EQ(from_dom->version, 4);

    auto from_tree = json::decode_record<Order>(JsonValue::parse(text));
    ASSERT_TRUE(from_tree.has_value());
    EXPECT_EQ(*from_tree, *from_dom);

    // A later bad occurrence still fails, a later null clears.
    auto later_bad = record_both<Order>(R"({"version": 4, "version": "x"})");
    EXPECT_FALSE(later_bad.has_value());
    // A null that comes last empties the field again instead of leaving the earlier 4 in place.
    auto later_null = record_both<Order>(R"({"version": 4, "version": null})");
    ASSERT_TRUE(later_null.has_value());
    EXPECT_EQ(later_null->version, absent);
}

TEST(DecodeText, RejectsWhatTheTreeWouldHide) {
    // The duplicate check covers the whole document, even values under keys the record ignores,
    // but works per object: siblings may share a key. The two range rows are one above the
    // unsigned 64-bit maximum and one below the signed minimum. 1.8e19 is written as
    // floating-point, so the integer limits do not apply.
    const struct {
        const char* name;
        std::string text;
        std::string message_part;  // empty: accepted
    } cases[] = {
        {"plain", R"({"symbol": "AAPL", "precision": 2})", ""},
        {"repeated key", R"({"symbol": "A", "symbol": "B"})", "duplicate key \"symbol\""},
        {"repeated nested key", R"({"additionalFields": {"a": "1", "a": "1"}})", "duplicate key \"a\""},
        {"repeated key in ignored value", R"({"x": [{"k": 1, "k": 2}]})", "duplicate key \"k\""},
        {"same key in sibling objects", R"({"x": [{"k": 1}, {"k": 2}]})", ""},
        {"beyond u64", R"({"precision": 18446744073709551616})", "integer out of range"},
        {"below i64", R"({"precision": -9223372036854775809})", "integer out of range"},
        {"big fraction is fine", R"({"pipsSize": 1.8e19})", ""},
        {"malformed", R"({"symbol": )", "parse error"},
        {"trailing garbage", R"({} x)", "parse error"},
        {"class error", R"({"precision": 2.5})", "precision: expected a 32-bit integer, got 2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = json::decode_record_from_text<Instrument>(c.text);
        if (c.message_part.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().payload();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), ErrorKind::JsonError);
            // Looks for a part of the message only, so a row need not spell out the full text.
            EXPECT_NE(got.error().payload().find(c.message_part), std::string::npos)
                << got.error().payload();
        }
    }
}

TEST(DecodeText, NestingLimit) {
    // Builds arrays nested to the given depth: nested(2) is [[]].
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse_json_strict(nested(128)).has_value());
    auto deep = json::parse_json_strict(nested(129));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().payload().find("nesting"), std::string::npos);
    // Far beyond the limit, the reader must still return an error; recursion without a bound could
    // exhaust the stack on such input.
    EXPECT_FALSE(json::parse_json_strict(nested(100000)).has_value());
}

TEST(DecodeText, TreeReaderKeepsTheLastKeyAndWidensBigIntegers) {
    // Unlike parse_json_strict, this reader accepts repeated keys and turns integers outside the
    // 64-bit ranges into doubles. "max" is the largest unsigned 64-bit value, so it stays an
    // integer.
    auto tree = json::parse_json_tree(
        R"({"a": {"k": 1, "k": "x"}, "big": 18446744073709551616, "small": -9223372036854775809,
            "max": 18446744073709551615})");
    ASSERT_TRUE(tree.has_value()) << tree.error().payload();
    EXPECT_EQ((*tree)["a"], JsonValue::parse(R"({"k": "x"})"));
    EXPECT_TRUE((*tree)["big"].is_number_float());
    EXPECT_DOUBLE_EQ((*tree)["big"].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE((*tree)["small"].is_number_float());
    EXPECT_TRUE((*tree)["max"].is_number_unsigned());

    EXPECT_TRUE(json::parse_json_tree(R"({"t": 1, "t": 2})").has_value());
    // With true as the second argument, a repeated key in the outermost object is an error.
    // Repeats in nested objects are still accepted, as the check after this one shows.
    auto top = json::parse_json_tree(R"({"t": 1, "x": {"t": 1, "t": 2}, "t": 2})", true);
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error().payload(), "duplicate key \"t\"");
    EXPECT_TRUE(json::parse_json_tree(R"({"x": {"t": 1, "t": 2}})", true).has_value());

    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse_json_tree(nested(128)).has_value());
    EXPECT_FALSE(json::parse_json_tree(nested(129)).has_value());
    EXPECT_FALSE(json::parse_json_tree("[1] x").has_value());
}

TEST(DecodeText, ListOfRecords) {
    // Each element may choose its own form: the first is an object, the second an array whose
    // positions 0 and 1 are id and symbol.
    auto list = json::decode_list_from_text<Instrument>(R"([{"id": 7, "symbol": "AAPL"}, ["8", "MSFT"]])");
    ASSERT_TRUE(list.has_value()) << list.error().payload();
    // Has to be an ASSERT, since the lines below index the list without a bounds check.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "7");
    EXPECT_EQ((*list)[1].symbol, "MSFT");
}

// A wire record of the kind the push decoding declares: required keys, plain members.
struct WireProbe {
    // Not optional, yet it can hold null, because a JsonValue can itself be null.
    JsonValue id;
    std::string name;
    std::optional<std::vector<std::string>> tags;
    // Needed by the EXPECT_EQ in record_both, which compares two decoded results.
    friend bool operator==(const WireProbe&, const WireProbe&) = default;
};

// Declared after the decoding header, so the decoder's templates find it only through
// argument-dependent lookup, by way of WireProbe as the template argument. It must therefore stay
// in WireProbe's namespace. The order of the tuple is also the order of the array form.
constexpr auto json_fields(std::type_identity<WireProbe>) {
    using namespace json;
    return std::tuple{
        required<AnyValue>("id", &WireProbe::id),
        required<Text>("name", &WireProbe::name),
        field<TextList>("tags", &WireProbe::tags),
    };
}

TEST(DecodeRecord, RequiredKeys) {
    // Required means that the key must be there. Null then passes for id, which takes any value,
    // but fails for name, which has no way to hold an absent text. An array that ends too early
    // counts as missing the key: ["x"] fills id and lacks name.
    const struct {
        const char* text;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"id": 5, "name": "n"})", ""},
        {R"({"id": null, "name": "n"})", ""},
        {R"(["x", "n", ["t"]])", ""},
        {R"({"name": "n"})", "missing required key \"id\""},
        {R"({"id": 1})", "missing required key \"name\""},
        {R"(["x"])", "missing required key \"name\""},
        {R"({"id": 1, "name": null})", "name: expected a string, got null"},
        {R"({"id": 1, "name": "n", "tags": ["a", 2]})", "tags[1]: expected a string, got 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = record_both<WireProbe>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error().payload();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().payload(), c.error);
        }
    }
    auto null_id = record_both<WireProbe>(R"({"id": null, "name": "n"})");
    ASSERT_TRUE(null_id.has_value());
    EXPECT_TRUE(null_id->id.is_null());
}

}  // namespace
}  // namespace qvdesk
