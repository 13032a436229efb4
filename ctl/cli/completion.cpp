/*
 * Answers the hidden completion requests and supplies the shell scripts that send them. A request
 * goes through Route to find the command, then one branch picks flag names, subcommand names or
 * the command's own dynamic candidates. The scripts rely on the printed shape, so the output and
 * the three scripts must change together.
 */
#include <algorithm>

#include "ctl/cli/app.h"
#include "ctl/common/args.h"
#include "ctl/kxapi/client.h"

namespace kovexctl {

namespace {

// The positional words of a partial command line.
Args positional_words(const Command& cmd, const Args& words) {
  // A flag known to take a value hides the next word too: with a text flag --format, "--format
  // json pd0" gives only "pd0". An unknown flag is taken to have no value, and a lone "-" counts
  // as positional.
  Args out;
  bool rest = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (rest) {
      out.push_back(w);
    } else if (w == "--") {
      rest = true;
    } else if (w.size() > 1 && w[0] == '-') {
      if (cmd.flag_takes_next(w, false)) ++i;
    } else {
      out.push_back(w);
    }
  }
  return out;
}

// The server port given on the partial command line, for the live candidates.
void apply_port(Ctx& ctx, const Args& words) {
  // A completion request runs no pre-run step, so the port is applied here. A value that is not a
  // 32-bit integer is passed over without a message.
  for (size_t i = 0; i < words.size(); ++i) {
    std::string v;
    if (words[i] == "--daemon-port" && i + 1 < words.size()) {
      v = words[i + 1];
    } else if (words[i].rfind("--daemon-port=", 0) == 0) {
      v = words[i].substr(14);
    } else {
      continue;
    }
    auto p = ParseSignedInt(v, 32);
    if (p) ctx.api->SetPort(static_cast<int32_t>(*p));
  }
}

}  // namespace

int CompleteRequest(Ctx& ctx, Command& root, const Args& args, bool descriptions) {
  // The last word is the one being typed: "list ph" gives words {"list"} and cur "ph". The scripts
  // send an empty last word when nothing is typed yet. With no arguments both are empty.
  Args words(args.begin(), args.empty() ? args.begin() : args.end() - 1);
  const std::string cur = args.empty() ? std::string() : args.back();
  apply_port(ctx, words);

  Completion comp;
  std::vector<std::string> descs;
  auto offer = [&](const std::string& cand, const std::string& desc) {
    if (cand.rfind(cur, 0) != 0) return;
    comp.candidates.push_back(cand);
    descs.push_back(desc);
  };

  std::string unknown;
  Command* cmd = Route(root, words, &unknown);
  if (!unknown.empty()) {
    comp.directive = kCompNoFile;
  } else if (!words.empty() && cmd->flag_takes_next(words.back(), false)) {
    // The value of a flag: file names are as good as anything.
    comp.directive = kCompDefault;
  } else if (cur.size() > 0 && cur[0] == '-') {
    for (const Flag* f : cmd->all_flags()) {
      if (f->hidden) continue;
      offer("--" + f->name, f->help);
      if (cur == "-" && f->shorthand) offer(std::string("-") + f->shorthand, f->help);
    }
    offer("--help", "help for " + cmd->name);
    comp.directive = kCompNoFile;
  } else if (!cmd->children.empty()) {
    for (const Command* c : cmd->sorted_children()) offer(c->name, c->short_help);
    comp.directive = kCompNoFile;
  } else if (cmd->complete) {
    // The function gets the typed text, and its candidates go out as they come, without the prefix
    // test of offer. The empty descriptions keep descs in step with candidates, since the print
    // loop indexes both.
    Completion dyn = cmd->complete(ctx, *cmd, positional_words(*cmd, words), cur);
    comp.directive = dyn.directive;
    for (const auto& c : dyn.candidates) {
      comp.candidates.push_back(c);
      descs.push_back({});
    }
  }

  for (size_t i = 0; i < comp.candidates.size(); ++i) {
    ctx.out() << comp.candidates[i];
    if (descriptions && !descs[i].empty()) ctx.out() << "\t" << descs[i];
    ctx.out() << "\n";
  }
  // The directive must come last: the bash script takes what follows the last colon, the other two
  // take the last line.
  ctx.out() << ":" << comp.directive << "\n";
  ctx.out().flush();
  return 0;
}

namespace {
// The scripts name the program where they say @P@.
std::string subst(const std::string& s, const std::string& p) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find("@P@", pos);
    out += s.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
    if (at == std::string::npos) break;
    out += p;
    // Continues after the placeholder, so inserted text is never scanned again.
    pos = at + 3;
  }
  return out;
}
}  // namespace

// For "kovexctl list ph" cword is 2, so the slice passes "list" and cur adds "ph". IFS is a
// newline so that a candidate with spaces stays whole. File names are tried only without
// candidates and with bit 4 clear.
std::string BashCompletionScript(const std::string& p) {
  std::string s = R"SH(# bash completion for @P@                                  -*- shell-script -*-
#
# The candidates come from the program itself: "@P@ __completeNoDesc <words>
# <current word>" prints one candidate per line, then ":<directive>" (bit 1:
# error, bit 2: no space after the word, bit 4: no file names).

__@P@_complete()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out
    out=$("${words[0]}" __completeNoDesc "${words[@]:1:$((cword - 1))}" "${cur}" 2>/dev/null) || return
    local directive=${out##*:}
    out=${out%:*}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    (( directive & 1 )) && return

    COMPREPLY=()
    local IFS=$'\n' c
    for c in $out; do
        [[ -n $c ]] && COMPREPLY+=("$c")
    done

    if (( ${#COMPREPLY[@]} == 0 )); then
        if (( (directive & 4) == 0 )); then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "${cur}"))
        fi
        return
    fi
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
}

complete -F __@P@_complete @P@
)SH";
  return subst(s, p);
}


// Colons in a candidate are escaped because _describe splits name and description at a colon. The
// closing test serves two ways of loading: run as the autoloaded function it completes at once,
// otherwise it registers itself with compdef.
std::string ZshCompletionScript(const std::string& p) {
  return subst(R"SH(#compdef @P@
# zsh completion for @P@: the candidates come from "@P@ __complete".

_@P@() {
    local -a lines completions
    local out directive line name desc
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
    [[ $directive == <-> ]] || directive=0
    (( directive & 1 )) && return 1

    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        completions+=("${name//:/\\:}${desc:+:$desc}")
    done

    if (( ${#completions} )); then
        if (( directive & 2 )); then
            _describe -t @P@ 'completions' completions -S ''
        else
            _describe -t @P@ 'completions' completions
        fi
        return
    fi
    (( directive & 4 )) || _files
}

if [ "$funcstack[1]" = "_@P@" ]; then
    _@P@ "$@"
else
    compdef _@P@ @P@
fi
)SH", p);
}

// Lines are printed unchanged, as fish itself splits candidate and description at the tab.
// Registering with -f turns off fish's own file names, so the script adds paths when no candidates
// came and bit 4 is clear.
std::string FishCompletionScript(const std::string& p) {
  return subst(R"SH(# fish completion for @P@: the candidates (with their descriptions) come
# from "@P@ __complete".

function __@P@_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l cur (commandline -ct)
    set -l out (@P@ __complete $args "$cur" 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or set directive 0
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path "$cur"
    end
end

complete -c @P@ -f -a '(__@P@_complete)'
)SH", p);
}

}  // namespace kovexctl
