/*
 * Generates shell completion scripts for bash, zsh, fish and PowerShell from the command tree, and
 * adds the "completion" command that prints them. entries collects each listed top-level command
 * with the words that may follow it. Each generator turns that into a script that finds the first
 * typed word naming a top-level command and offers its words, or otherwise the top-level names and
 * the root's flags. Completion covers the root and one level of subcommands. Scripts are built
 * when a completion subcommand runs, from the root, so they describe the tree as it then stands.
 */
#include "cmd/completion.h"

#include <fmt/format.h>

#include <ostream>
#include <vector>

namespace cmd {
namespace {

struct Shell {
  const char* name;
  // Formatted through fmt::runtime with the program name as argument 0, e.g. "source <(orv-relay
  // completion bash)".
  const char* loadHint;  // {0} is the program name
};
constexpr Shell kShells[] = {
    {"bash", "source <({0} completion bash)"},
    {"zsh", "source <({0} completion zsh)"},
    {"fish", "{0} completion fish | source"},
    {"powershell", "{0} completion powershell | Out-String | Invoke-Expression"},
};

struct Entry {
  std::string name;
  std::string description;         // first line of the short description
  std::vector<std::string> words;  // flags, or the subcommand names
};

// With no newline find returns npos and substr keeps the whole text.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::vector<std::string> flagWords(const Command& c) {
  std::vector<std::string> words;
  for (const Flag* f : c.Flags().Sorted()) {
    if (f->hidden()) continue;
    words.push_back("--" + f->name());
    // Long form first, then the one-letter form when there is one, so help yields "--help", "-h".
    if (f->shorthand() != 0) words.push_back(std::string("-") + f->shorthand());
  }
  return words;
}

// The listed commands of the root, each with the words that may follow it.
std::vector<Entry> entries(Command& root) {
  std::vector<Entry> out;
  for (Command* c : root.Commands()) {
    if (!c->IsAvailableCommand()) continue;
    Entry e{c->Name(), firstLine(c->Texts().shortDesc), flagWords(*c)};
    for (Command* sub : c->Commands()) {
      // Each name is inserted at the front, so subcommand names precede the flags but in reverse
      // name order: subcommands a and b give b, a, then the flags.
      if (sub->IsAvailableCommand()) e.words.insert(e.words.begin(), sub->Name());
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

std::string singleQuoted(const std::string& s, const std::string& quoteEscape) {
  std::string out = "'";
  // quoteEscape replaces each single quote: fish uses \' and PowerShell doubles it as ''; an empty
  // escape drops quotes altogether.
  for (char c : s) out += c == '\'' ? quoteEscape : std::string(1, c);
  return out + "'";
}

std::string bashScript(Command& root, const std::vector<Entry>& es) {
  const std::string fn = "_orv_relay_complete";
  std::vector<std::string> names;
  std::string cases;
  for (const Entry& e : es) {
    names.push_back(e.name);
    cases += fmt::format("        {}) words=\"{}\" ;;\n", e.name, joined(e.words));
  }
  // Top-level candidates: every listed command name, then the root's flags.
  std::vector<std::string> top = names;
  for (const std::string& w : flagWords(root)) top.push_back(w);
  // The case pattern is the names joined by "|", so the loop stops at the first earlier word
  // naming a command; i < COMP_CWORD leaves out the word being completed. Doubled braces are fmt
  // escapes for the shell's literal braces.
  return fmt::format(
      "# bash completion for {0}\n"
      "{1}() {{\n"
      "    local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" command=\"\" words i\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        case \"${{COMP_WORDS[i]}}\" in\n"
      "            {2}) command=\"${{COMP_WORDS[i]}}\"; break ;;\n"
      "        esac\n"
      "    done\n"
      "    case \"$command\" in\n"
      "{3}"
      "        *) words=\"{4}\" ;;\n"
      "    esac\n"
      "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F {1} {0}\n",
      root.Name(), fn, fmt::join(names, "|"), cases, joined(top));
}

std::string zshScript(Command& root, const std::vector<Entry>& es) {
  std::vector<std::string> names;
  std::string cases;
  for (const Entry& e : es) {
    names.push_back(e.name);
    cases += fmt::format("    {}) candidates=({}) ;;\n", e.name, joined(e.words));
  }
  std::vector<std::string> top = names;
  for (const std::string& w : flagWords(root)) top.push_back(w);
  // zsh's words array is 1-based with the program at 1, so the scan starts at 2 and stops before
  // CURRENT, the word being completed. The funcstack test calls the function directly when zsh
  // autoloads the file as _orv_relay, and otherwise registers it with compdef.
  return fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}\n"
      "_orv_relay() {{\n"
      "  local command=\"\" i\n"
      "  local -a candidates\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    case \"${{words[i]}}\" in\n"
      "      {1}) command=\"${{words[i]}}\"; break ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$command\" in\n"
      "{2}"
      "    *) candidates=({3}) ;;\n"
      "  esac\n"
      "  compadd -- \"${{candidates[@]}}\"\n"
      "}}\n"
      "if [[ \"${{funcstack[1]}}\" == \"_orv_relay\" ]]; then\n"
      "  _orv_relay \"$@\"\n"
      "else\n"
      "  compdef _orv_relay {0}\n"
      "fi\n",
      root.Name(), fmt::join(names, "|"), cases, joined(top));
}

std::string fishScript(Command& root, const std::vector<Entry>& es) {
  const std::string prog = root.Name();
  // "-f" turns off file-name completion for the program.
  std::string out = fmt::format("# fish completion for {0}\ncomplete -c {0} -f\n", prog);
  auto flagLines = [&](const Command& c, const std::string& condition) {
    for (const Flag* f : c.Flags().Sorted()) {
      if (f->hidden()) continue;
      out += fmt::format("complete -c {} -n {} -l {}", prog, condition, f->name());
      if (f->shorthand() != 0) out += fmt::format(" -s {:c}", f->shorthand());
      // -r marks a non-boolean flag as taking a value.
      if (f->type() != FlagType::kBool) out += " -r";
      out += fmt::format(" -d {}\n", singleQuoted(f->usage(), "\\'"));
    }
  };
  // Root flags and command names are offered while __fish_use_subcommand holds, that is before any
  // subcommand has been typed.
  flagLines(root, "__fish_use_subcommand");
  for (const Entry& e : es) {
    out += fmt::format("complete -c {} -n __fish_use_subcommand -a {} -d {}\n", prog, e.name,
                       singleQuoted(e.description, "\\'"));
  }
  for (Command* c : root.Commands()) {
    if (!c->IsAvailableCommand()) continue;
    // Quoted with an empty escape so fish receives the condition as one argument; Name is the
    // first word of use and holds no space.
    const std::string condition = singleQuoted("__fish_seen_subcommand_from " + c->Name(), "");
    for (Command* sub : c->Commands()) {
      if (!sub->IsAvailableCommand()) continue;
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", prog, condition, sub->Name(),
                         singleQuoted(firstLine(sub->Texts().shortDesc), "\\'"));
    }
    flagLines(*c, condition);
  }
  return out;
}

std::string powershellScript(Command& root, const std::vector<Entry>& es) {
  auto list = [](const std::vector<std::string>& words) {
    std::vector<std::string> quoted;
    for (const std::string& w : words) quoted.push_back(singleQuoted(w, "''"));
    return fmt::format("@({})", fmt::join(quoted, ", "));
  };
  std::vector<std::string> top;
  std::string table;
  for (const Entry& e : es) {
    top.push_back(e.name);
    // The hashtable maps each command name to its words; the '' key holds the top-level list, used
    // when no typed word names a command.
    table += fmt::format("        {} = {}\n", singleQuoted(e.name, "''"), list(e.words));
  }
  for (const std::string& w : flagWords(root)) top.push_back(w);
  // The loop skips the program name and the word being completed and takes the first other element
  // that is a key; the chosen list is then filtered by the prefix typed.
  return fmt::format(
      "# PowerShell completion for {0}\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "    $commands = @{{\n"
      "        '' = {1}\n"
      "{2}"
      "    }}\n"
      "    $command = ''\n"
      "    foreach ($element in ($commandAst.CommandElements | Select-Object -Skip 1)) {{\n"
      "        $text = $element.ToString()\n"
      "        if ($text -ne $wordToComplete -and $text -ne '' -and $commands.ContainsKey($text)) "
      "{{\n"
      "            $command = $text\n"
      "            break\n"
      "        }}\n"
      "    }}\n"
      "    $commands[$command] | Where-Object {{ $_ -like \"$wordToComplete*\" }} | "
      "ForEach-Object {{\n"
      "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', "
      "$_)\n"
      "    }}\n"
      "}}\n",
      root.Name(), list(top), table);
}

}  // namespace

std::string completionScript(Command& root, const std::string& shell) {
  std::vector<Entry> es = entries(root);
  if (shell == "bash") return bashScript(root, es);
  if (shell == "zsh") return zshScript(root, es);
  if (shell == "fish") return fishScript(root, es);
  if (shell == "powershell") return powershellScript(root, es);
  // Any other shell yields an empty string; the subcommands below pass the four names in kShells.
  return {};
}

void addCompletionCommand(Command& root) {
  Command& completion = root.AddCommand({
      .use = "completion",
      .shortDesc = "Generate the autocompletion script for the specified shell",
      .longDesc =
          fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                      "See each sub-command's help for details on how to use the generated script.",
                      root.Name()),
  });
  for (const Shell& shell : kShells) {
    const std::string name = shell.name;
    Command& sub = completion.AddCommand({
        .use = name,
        .shortDesc = fmt::format("Generate the autocompletion script for {}", name),
        .longDesc =
            fmt::format("Generate the autocompletion script for {0} in the {1} shell.\n\n"
                        "To load completions in the current shell session:\n\n"
                        "  {2}",
                        root.Name(), name, fmt::format(fmt::runtime(shell.loadHint), root.Name())),
    });
    // name is a copy captured by value, so the action keeps its own string after the loop ends.
    sub.SetRun([name](Command& self) -> utilz::Error {
      // Built from the root at run time, so the completion command itself and commands added after
      // this call appear in the script.
      self.Out() << completionScript(self.Root(), name);
      return {};
    });
  }
}

}  // namespace cmd
