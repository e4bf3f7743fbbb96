# fish completion for qvdesk-cli

set -l qvdesk_subcommands status positions orders accounts probe-history login logout help
set -l qvdesk_reports status positions orders accounts

complete -c qvdesk-cli -f

# Before the subcommand: the options of the program, then the subcommands.
set -l before "not __fish_seen_subcommand_from $qvdesk_subcommands"
complete -c qvdesk-cli -n $before -s c -l config -r -F -d 'Path to config file'
complete -c qvdesk-cli -n $before -s h -l help -d 'Print this help message and exit'
complete -c qvdesk-cli -n $before -s V -l version -d 'Display program version information and exit'
complete -c qvdesk-cli -n $before -a status -d 'Connect and show account status'
complete -c qvdesk-cli -n $before -a positions -d 'Connect and show open positions'
complete -c qvdesk-cli -n $before -a orders -d 'Connect and show pending orders'
complete -c qvdesk-cli -n $before -a accounts -d 'Show accounts'
complete -c qvdesk-cli -n $before -a probe-history -d 'Probe trade journal and trade history endpoints (dumps raw JSON)'
complete -c qvdesk-cli -n $before -a login -d 'Store the DXtrade user name and password in the kernel keyring and log in'
complete -c qvdesk-cli -n $before -a logout -d 'Remove the DXtrade user name and password from the kernel keyring'
complete -c qvdesk-cli -n $before -a help -d 'Print this message or the help of the given subcommand'

# After it.
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_reports" -l format -x -a 'text json' -d 'Report format'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_subcommands; and not __fish_seen_subcommand_from help" -s h -l help -d 'Print this help message and exit'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from help; and not __fish_seen_subcommand_from $qvdesk_subcommands[1..-2]" -a "$qvdesk_subcommands[1..-2]"
