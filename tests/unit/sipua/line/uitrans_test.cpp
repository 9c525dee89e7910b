/*
 * Checks how texts from the port, or from a console, act on a line, and how texts for the port are
 * cleaned of what the network put in them. Most tests hand a text straight to ui_process_text and
 * then look at the fields it set, the state and what was sent. Those about line ends send real
 * datagrams to the line's local socket and run the loop, since the newline is dealt with on the
 * way in. The console test calls the receive function itself on a pipe.
 */
#include "sipua/uitrans.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "line_fixture.h"
#include "sipua/sipmsg.h"
#include "tests/unit/sipua/signalling/in_call.h"

namespace sipua::testing {
namespace {

using ::testing::ElementsAre;
namespace ls = line_state;

// Plain fields lose control characters, a message body keeps its newlines but not its carriage
// returns, and a caller number also loses the comma and bracket that delimit ci(number,name).
// Bytes above 0x7f stay, so a UTF-8 name comes through whole.
TEST(UiClean, NetworkFieldsCannotForgeTexts) {
  const struct {
    std::string_view field;
    ui_field kind;
    std::string_view clean;
  } cases[] = {
      {"555\nhd\r", ui_field::plain, "555hd"},        // a decoded %0A/%0D in a URI user
      {"Ann\x1b[1m\x7f", ui_field::plain, "Ann[1m"},  // escapes and DEL
      {"line one\nline\rtwo", ui_field::message_body, "line one\nlinetwo"},
      {"555,666)x", ui_field::cid_number, "555666x"},               // one field of ci(number,name)
      {"J\xc3\xbcrg, Ann)", ui_field::plain, "J\xc3\xbcrg, Ann)"},  // a name keeps its text
  };
  for (const auto& c : cases) EXPECT_EQ(ui_clean(c.field, c.kind), c.clean) << c.field;
  // Only fields are cleaned; literals pass as written. The comma inside 2,3 goes while the literal
  // one stays, so the result has exactly one separator.
  EXPECT_EQ(ui_text("ci(")
                .field("1\n2,3", ui_field::cid_number)
                .literal(",")
                .field("A\rB")
                .literal(")")
                .str(),
            "ci(123,AB)");
}

TEST_F(line_test, PortTextsSetTheLineBeforeTheirEvent) {
  connect();
  the_line->state = ls::dial;
  ui_process_text(*the_line, "hu 486 ");
  EXPECT_EQ(the_line->reject_status, 486);
  EXPECT_EQ(the_line->state, ls::idle);
  ui_process_text(*the_line, "hu ");
  // A bare hu clears the status, so the 486 of one hang-up does not carry over to the next.
  EXPECT_EQ(the_line->reject_status, 0);

  ui_process_text(*the_line, "hf2 ");
  EXPECT_EQ(the_line->selected_pending, 2);
  ui_process_text(*the_line, "hf ");
  // Without a digit the selection falls back to 0 and does not keep the earlier 2.
  EXPECT_EQ(the_line->selected_pending, 0);
  ui_process_text(*the_line, ":retrieve3 ");
  EXPECT_EQ(the_line->selected_pending, 3);

  ui_process_text(*the_line, "RPID 5551234 ");
  EXPECT_EQ(the_line->rpid, "5551234");
  ui_process_text(*the_line, "RPID ");
  EXPECT_EQ(the_line->rpid, "");
  ui_process_text(*the_line, "PNUM 0170 ");
  // This number is kept outside the line object; an empty PNUM takes it back.
  EXPECT_EQ(one_shot_calling_number(), "0170");
  ui_process_text(*the_line, "PNUM ");
  EXPECT_FALSE(one_shot_calling_number());

  ui_process_text(*the_line, "123# ");
  // Dialled digits are stored with their trailing blank, unlike the RPID and PNUM values, which
  // lose it.
  EXPECT_EQ(the_line->input, "123# ");
}

// With --console-phone a key that picks a pending call may name it by its Call-ID, which stands
// after the key's digit and one blank.
TEST_F(line_test, ConsolePhoneNamesThePendingCallByItsCallId) {
  connect();
  config().cs_phone = true;
  const struct {
    std::string_view text;
    int pending;
  } cases[] = {{"hf1 abc@10.0.0.1 ", 1}, {":retrieve2 abc@10.0.0.1 ", 2}};
  for (const auto& c : cases) {
    // Reset for each case, because the text before may have moved the line.
    the_line->state = ls::idle;
    ui_process_text(*the_line, c.text);
    EXPECT_EQ(the_line->selected_pending, c.pending) << c.text;
    EXPECT_EQ(the_line->selected_call_id, "abc@10.0.0.1") << c.text;
  }
}

TEST_F(in_call_test, InfoTextGoesToTheFarEndAsTheBodyOfAnInfo) {
  EXPECT_EQ(ui_process_text(*the_line, "INFO volume up"), 0);
  message_ptr info = sent_request();
  ASSERT_TRUE(info);
  EXPECT_STREQ(info->sip_method, "INFO");
  // The request belongs to the call already up, as its Call-ID shows. Its body is the text after
  // the keyword and blank, with a line end added.
  EXPECT_STREQ(info->call_id->number, "in-call");
  EXPECT_EQ(body_of(*info), "volume up\r\n");
}

// The link ends every text from the port with a newline; a relayed SMS keeps the newlines of
// its own, but that last one is no part of it.
TEST_F(in_call_test, RelayedSmsLosesOnlyTheLinksLineEnd) {
  // The first line, MSG 600, is not part of the body. At most one newline is cut from the end: two
  // leave one, and a text without any loses nothing.
  const struct {
    std::string_view datagram, body;
  } cases[] = {
      {"MSG 600\n+4917\nsee you at 8\n", "+4917\nsee you at 8"},
      {"MSG 600\n+4917\ntwo\nlines\n\n", "+4917\ntwo\nlines\n"},
      {"MSG 600\n+4917\nno line end", "+4917\nno line end"},
  };
  // The test plays the port: it sends from its own socket to the path the line listens on. That
  // socket is bound but not connected, so each send has to name the address.
  const auto address = platform::unix_address(the_line->ui_local_path);
  for (const auto& c : cases) {
    ASSERT_EQ(::sendto(port_.get(), c.datagram.data(), c.datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)),
              static_cast<ssize_t>(c.datagram.size()));
    application_->sockets.run(0);
    message_ptr message = sent_request();
    ASSERT_TRUE(message) << c.datagram;
    EXPECT_STREQ(message->sip_method, "MESSAGE");
    EXPECT_EQ(body_of(*message), c.body) << c.datagram;
  }
}

TEST_F(line_test, TextsWithoutTheirEffectChangeNothing) {
  connect();
  received();
  the_line->state = ls::idle;
  // Too short for their fixed offsets, or without what they need: no event, no text.
  for (std::string_view text : {"h", "HW", "RPID", "PNUM", "SIP_DEBUG", "DISPATCH", "DISPATCH 6",
                                "ced ", "dtmfmute ", "ssack ", "mdebug ", "INFO volume up ", ""}) {
    ui_process_text(*the_line, text);
    EXPECT_EQ(the_line->state, ls::idle) << text;
  }
  // The first text was taken as input although it caused no event, and none of the later ones, not
  // even the empty one, replaced it.
  EXPECT_EQ(the_line->input, "h");
  EXPECT_EQ(ui_process_text(*the_line, "dtmfmute "), -1);  // no active call
  EXPECT_TRUE(texts().empty());
}

TEST_F(line_test, DatagramFromThePortArrivesWithItsNewlineAsABlank) {
  connect();
  received();
  const auto address = platform::unix_address(the_line->ui_local_path);
  const std::string text = "RPID 0301\n";
  ASSERT_EQ(::sendto(port_.get(), text.data(), text.size(), 0,
                     reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)),
            static_cast<ssize_t>(text.size()));
  // The newline arrives as the blank that ends the value, so the number is stored without it.
  application_->sockets.run(0);
  EXPECT_EQ(the_line->rpid, "0301");
}

TEST_F(line_test, ConsoleReadsWholeLinesWritesInColourAndStopsAtEndOfInput) {
  // With no peer path the line writes its texts to standard output instead of a socket.
  the_line->ui_peer_path.clear();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  platform::unique_fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  const std::string input = "RPID 42\nhd\nhu";
  ASSERT_EQ(::write(write_end.get(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // The reader sees end of input only once the last write end is closed; left open, the unfinished
  // hu would never be delivered.
  write_end.reset();

  ksock entry;
  // The entry holds just the descriptor's number; read_end still owns it and closes it.
  entry.descriptor = read_end.get();
  entry.data = the_line;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ui_trans_recv(entry), 0);  // two whole lines, the third waits
  EXPECT_EQ(the_line->rpid, "42");
  EXPECT_EQ(the_line->state, ls::dial_error);
  EXPECT_EQ(ui_trans_recv(entry), 0);  // end of input: the last line, then no more polling
  // A descriptor of -1 takes the entry out of polling; otherwise a pipe at its end would report
  // ready on every turn.
  EXPECT_EQ(entry.descriptor, -1);
  EXPECT_EQ(the_line->state, ls::idle_error);
  const std::string shown = ::testing::internal::GetCapturedStdout();
  // Each text is wrapped in its own colour and reset sequence. Only the start is compared, because
  // the texts of the hang-up follow.
  EXPECT_TRUE(shown.starts_with("\x1b[1;36midle\n\x1b[m\x1b[1;36mbz\n\x1b[m")) << shown;
}

}  // namespace
}  // namespace sipua::testing
