/*
 * Builds MIME part trees by hand, without running the parser, and checks the lookups, predicates,
 * header searches and slice views of message.h against them. A small helper makes single parts,
 * which the tests join into a mixed sample tree, a very long chain or a wide tree. The walks hand
 * back pointers into the tree they were given, so that tree has to stay alive and unchanged while
 * the pointers are in use. The later tests copy, move and destroy whole trees and compare the
 * results part by part.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "message/message.h"

namespace tarnwick {
namespace {

// Sets just the fields that the lookups and predicates under test read. The type is stored exactly
// as given, not lower-cased, so mixed-case input reaches the predicates unchanged.
MimePart leaf(std::string id, std::string type, std::string disposition = "", std::string filename = "") {
    MimePart p(std::move(id));
    p.content_type.value = std::move(type);
    p.disposition = std::move(disposition);
    p.filename = std::move(filename);
    return p;
}

// 0 multipart/mixed (filename on the multipart itself)
//   1 text/plain
//   2 multipart/related
//     2.1 text/html inline
//     2.2 image/png inline + filename
//   3 text/calendar attachment
MimePart sample_tree() {
    MimePart root = leaf("0", "multipart/mixed", "", "bundle.zip");
    root.children.push_back(leaf("1", "text/plain"));
    // The odd capitals here, in "INLINE" and in "Text/Calendar" are deliberate: the predicate test
    // passes only if types and dispositions are compared without regard to case.
    MimePart related = leaf("2", "MULTIPART/related");
    related.children.push_back(leaf("2.1", "text/html", "inline"));
    related.children.push_back(leaf("2.2", "image/png", "INLINE", "logo.png"));
    root.children.push_back(std::move(related));
    root.children.push_back(leaf("3", "Text/Calendar", "Attachment"));
    return root;
}

TEST(PartLookups, CountsFlattenAndFind) {
    const MimePart root = sample_tree();
    // The count includes the part it starts from, so the root and its five descendants give 6 and
    // a lone leaf gives 1.
    EXPECT_EQ(count_mime_parts(root), 6u);
    EXPECT_EQ(count_mime_parts(root.children[0]), 1u);
    // The multipart root with a filename, the inline image with a filename,
    // and the calendar attachment.
    EXPECT_EQ(count_attachments(root), 3u);
    // Below multipart/related the image counts because it has a filename, although its disposition
    // is inline; the inline HTML part has none and does not count.
    EXPECT_EQ(count_attachments(root.children[1]), 1u);

    std::vector<const MimePart*> flat;
    flatten_mime_parts(root, flat);
    std::vector<std::string> ids;
    for (const MimePart* p : flat) ids.push_back(p->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "2.1", "2.2", "3"}));

    flat.clear();
    // The list already holds one entry, and the subtree adds 2, 2.1 and 2.2, which gives 4. A walk
    // that cleared its output first would give 3.
    flat.push_back(&root);
    flatten_mime_parts(root.children[1], flat);  // appends
    EXPECT_EQ(flat.size(), 4u);

    // Comparing addresses proves that the lookup returns the part inside the tree and not an equal
    // copy. Ids match as exact text, so "02" and " 2" do not find part 2.
    EXPECT_EQ(find_part_by_id(root, "2.2"), &root.children[1].children[1]);
    EXPECT_EQ(find_part_by_id(root, "0"), &root);
    EXPECT_EQ(find_part_by_id(root, "02"), nullptr);
    EXPECT_EQ(find_part_by_id(root, " 2"), nullptr);
    EXPECT_EQ(find_part_by_id(root, "4"), nullptr);
}

// The first "dup" sits one level deeper than the second but comes earlier in pre-order, so a
// level-by-level search would return the text/html part and fail here.
TEST(PartLookups, FindPartByIdTakesTheFirstInPreOrder) {
    MimePart root = leaf("0", "multipart/mixed");
    MimePart a = leaf("x", "multipart/mixed");
    a.children.push_back(leaf("dup", "text/plain"));
    root.children.push_back(std::move(a));
    root.children.push_back(leaf("dup", "text/html"));
    const MimePart* found = find_part_by_id(root, "dup");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->content_type.value, "text/plain");
}

TEST(PartLookups, Predicates) {
    const MimePart root = sample_tree();
    const MimePart& image = root.children[1].children[1];
    EXPECT_TRUE(is_multipart(root));
    EXPECT_TRUE(is_multipart(root.children[1]));
    EXPECT_FALSE(is_multipart(root.children[0]));
    EXPECT_TRUE(is_inline(image));
    EXPECT_TRUE(is_attachment(image));  // inline and an attachment at once
    EXPECT_TRUE(is_calendar(root.children[2]));
    EXPECT_TRUE(is_attachment(root.children[2]));
    EXPECT_FALSE(is_attachment(root.children[0]));
    EXPECT_TRUE(is_embedded_message(leaf("9", "Message/RFC822")));
    // The whole type must match, so a longer subtype is refused, and the bare word "multipart"
    // without a slash and subtype is not a multipart either.
    EXPECT_FALSE(is_embedded_message(leaf("9", "message/rfc822x")));
    EXPECT_FALSE(is_multipart(leaf("9", "multipart")));
}

TEST(HeaderLookups, CaseInsensitiveNamesFirstWins) {
    ParsedMessage message;
    // The three strings of a field are its name, its value as written and its decoded value.
    // "Subjects" and "Subject " with a trailing space must not match, which rules out comparing
    // prefixes or trimming names.
    message.headers = {{"SUBJECT", "=?x?q?a?=", "first"}, {"From", "f", "f"}, {"subject", "two", "second"},
                       {"Subjects", "s", "s"}, {"Subject ", "t", "t"}};
    ASSERT_NE(find_header(message.headers, "subject"), nullptr);
    EXPECT_EQ(find_header(message.headers, "subject"), &message.headers[0]);
    const auto all = find_headers(message.headers, "Subject");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], &message.headers[0]);
    EXPECT_EQ(all[1], &message.headers[2]);
    EXPECT_TRUE(find_headers(message.headers, "To").empty());
    // The result is the third string of the first match, "first", and not the encoded second one.
    // A missing header gives an empty string.
    EXPECT_EQ(first_header_value(message, "subject"), "first");
    EXPECT_EQ(first_header_value(message, "To"), "");
}

TEST(SliceView, ClipsToItsStorage) {
    ParsedMessage message;
    message.raw = "0123456789";
    message.decoded_contents.push_back("abc");
    message.decoded_contents.push_back("");
    struct Case {
        ByteSlice slice;
        std::string expected;
    };
    // Storage 0 is the raw message and storage n is decoded_contents[n - 1]. A length past the end
    // is cut, so offset 8 with length 100 gives "89", while an offset past the end or an unknown
    // storage gives an empty view. The row with two UINT64_MAX values fails if offset and length
    // are added without care for wrap-around.
    const std::vector<Case> cases = {
        {{0, 0, 0}, ""},      {{0, 2, 3}, "234"},  {{0, 8, 100}, "89"}, {{0, 10, 5}, ""},
        {{0, 11, 1}, ""},     {{1, 1, 5}, "bc"},   {{1, 0, 3}, "abc"},  {{2, 0, 1}, ""},
        {{3, 0, 1}, ""},      {{-1, 0, 1}, ""},    {{0, UINT64_MAX, UINT64_MAX}, ""},
        {{0, 0, UINT64_MAX}, "0123456789"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slice_view(message, c.slice), c.expected)
            << c.slice.storage << ":" << c.slice.offset << "+" << c.slice.length;
    }
}

// A chain of single-child parts, ids kept short so the test stays small.
MimePart deep_chain(std::size_t depth) {
    MimePart root = leaf("0", "multipart/mixed");
    MimePart* node = &root;
    for (std::size_t i = 0; i < depth; ++i) {
        // Odd values of i get a filename, so a chain of depth 100000 holds 50000 attachments, the
        // last part among them.
        node->children.push_back(leaf(i + 1 == depth ? "needle" : "n", i + 1 == depth ? "text/plain" : "multipart/mixed",
                                      "", i % 2 ? "f" : ""));
        // The pointer to the new child stays valid because its parent's list never grows again; a
        // second push_back on the same list could move the child.
        node = &node->children.back();
    }
    return root;
}

// At 100000 levels, one stack frame per level would be likely to exhaust the stack, so walks,
// copies, assignments and destruction all have to work iteratively.
TEST(DeepTrees, CopyDestroyAndWalksDoNotRecurse) {
    constexpr std::size_t kDepth = 100000;
    {
        MimePart root = deep_chain(kDepth);
        EXPECT_EQ(count_mime_parts(root), kDepth + 1);
        EXPECT_EQ(count_attachments(root), kDepth / 2);
        const MimePart* needle = find_part_by_id(root, "needle");
        ASSERT_NE(needle, nullptr);
        EXPECT_EQ(needle->content_type.value, "text/plain");
        std::vector<const MimePart*> flat;
        flatten_mime_parts(root, flat);
        ASSERT_EQ(flat.size(), kDepth + 1);
        EXPECT_EQ(flat.back(), needle);

        MimePart copy = root;
        EXPECT_EQ(count_mime_parts(copy), kDepth + 1);
        EXPECT_NE(find_part_by_id(copy, "needle"), needle);
        // The source is one level below the root, so the copy shrinks from kDepth + 1 parts to
        // kDepth. The move below starts another level down and leaves kDepth - 1.
        copy = root.children[0];  // copy-assign over a deep tree
        EXPECT_EQ(count_mime_parts(copy), kDepth);
        copy = std::move(root.children[0].children[0]);  // move-assign over a deep tree
        EXPECT_EQ(count_mime_parts(copy), kDepth - 1);
        ParsedMessage message;
        message.root = std::move(root);
        ParsedMessage moved = std::move(message);
        // The moved-from part is still an element of its parent's list, now without children, so
        // root, child and that empty part make 3.
        EXPECT_EQ(count_mime_parts(moved.root), 3u);  // the chain below part 0.1.1 was moved out above
    }  // every tree here is destroyed at full depth
    // Getting here is the actual check, since a recursive destructor would have crashed at the
    // closing brace above.
    SUCCEED();
}

TEST(DeepTrees, WideTreesCopyInOrder) {
    MimePart root = leaf("0", "multipart/mixed");
    for (int i = 1; i <= 50; ++i) {
        MimePart child = leaf(std::to_string(i), "multipart/mixed");
        child.children.push_back(leaf(std::to_string(i) + ".1", "text/plain"));
        root.children.push_back(std::move(child));
    }
    // A copy that works through a stack of pending parts can easily reverse siblings, so the ids
    // are compared in pre-order over 101 parts.
    const MimePart copy = root;
    std::vector<const MimePart*> a, b;
    flatten_mime_parts(root, a);
    flatten_mime_parts(copy, b);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i]->id, b[i]->id);
}

// Every field of every part arrives in a copy, whichever way it is copied:
// the fields are compared whole, so a field added to the part is compared
// (and, were it left out of the copy, missed) without this test naming it.
TEST(DeepTrees, CopiesCarryEveryFieldOfEveryPart) {
    // The number n goes into the strings, offsets and storage numbers, so a copy that mixes up two
    // parts is noticed.
    const auto filled = [](std::string id, int n) {
        MimePart part(std::move(id));
        const std::string tag = std::to_string(n);
        part.headers = {HeaderField{"X-" + tag, "=?utf-8?q?" + tag + "?=", tag}};
        part.content_type.value = "text/plain";
        part.content_type.parameters.push_back({"charset", "utf-8"});
        part.disposition = "attachment";
        part.transfer_encoding = "base64";
        part.filename = "f" + tag;
        part.charset = "utf-8";
        part.raw = ByteSlice{0, 10u + n, 20};
        part.decoded = ByteSlice{n + 1, 3, 4};
        part.decode_truncated = true;
        part.text = "text " + tag;
        part.raw_sha256 = "raw" + tag;
        part.decoded_sha256 = "decoded" + tag;
        part.malformed = true;
        part.warnings = {"warning " + tag};
        return part;
    };
    MimePart root = filled("0", 0);
    root.children.push_back(filled("1", 1));
    root.children[0].children.push_back(filled("1.1", 2));
    root.children.push_back(filled("2", 3));
    // If the filled part equalled a default one, the comparisons below could pass without anything
    // having been copied.
    ASSERT_NE(static_cast<const MimePartFields&>(root), MimePartFields{});

    const MimePart constructed(root);
    MimePart assigned = leaf("x", "text/html");
    // The target already has an id and a type, so assignment has to replace old values and not
    // just fill empty ones.
    assigned = root;
    // The cast gives both pointers the same type, without which the braced list has no single
    // element type to deduce.
    for (const MimePart* copy : {&constructed, static_cast<const MimePart*>(&assigned)}) {
        std::vector<const MimePart*> from, to;
        flatten_mime_parts(root, from);
        flatten_mime_parts(*copy, to);
        ASSERT_EQ(from.size(), to.size());
        for (std::size_t i = 0; i < from.size(); ++i) {
            EXPECT_EQ(static_cast<const MimePartFields&>(*to[i]), static_cast<const MimePartFields&>(*from[i]))
                << "part " << from[i]->id;
            EXPECT_EQ(to[i]->children.size(), from[i]->children.size());
        }
    }
}

}  // namespace
}  // namespace tarnwick
