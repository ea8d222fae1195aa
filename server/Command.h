// Command.h: the control commands of the data server, shared by scenario files and the
// interactive console.
//
//   play | pause | stop
//   add ID NAME RATE [WAVEFORM]     rename ID NAME     rate ID RATE     remove ID
//   burst N       N blocks of every channel at once
//   drop          close every client connection
//   event [ID] TEXT  an event now, about channel ID or (without it) the whole session
//   sleep MS      (scenario only) wait before the next step
//   wait-clients N (scenario only) wait until N clients have completed the hand-shake
//   list | help   (console only)
//   quit
//
// NAME is a word or a double-quoted text in which \" and \\ stand for " and \.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/SyntheticSignal.h"

namespace server {

struct Command {
  enum class Kind {
    Play,
    Pause,
    Stop,
    Add,
    Remove,
    Rename,
    Rate,
    Burst,
    Drop,
    Event,
    Sleep,
    WaitClients,
    List,
    Help,
    Quit,
  };
  Kind kind = Kind::Play;
  int32_t channelId = 0;                                   // Add, Remove, Rename, Rate, Event
  bool hasChannel = false;                                 // Event: about channelId
  std::string name;                                        // Add, Rename; Event: its text
  double sampleRate = 0;                                   // Add, Rate
  protocol::Waveform waveform = protocol::Waveform::Sine;  // Add
  uint32_t count = 0;  // Burst (blocks), Sleep (milliseconds), WaitClients (clients)
};

enum class ParseResult { Command, Blank, Error };

// Parses one line; blank lines and lines whose first word starts with '#' are Blank. On Error,
// `error` says what is wrong.
ParseResult ParseCommand(std::string_view line, Command& out, std::string& error);

// Text for `help` on the console.
const char* CommandHelpText();

}  // namespace server
