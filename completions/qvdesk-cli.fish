# fish completion for qvdesk-cli

set -l qvdesk_subcommands status positions orders accounts probe-history login logout search instrument buy sell cancel close watch doctor help
set -l qvdesk_reports status positions orders accounts
set -l qvdesk_lookups search instrument watch
set -l qvdesk_orders buy sell
set -l qvdesk_guarded buy sell cancel close
set -l qvdesk_connecting status positions orders accounts probe-history search instrument buy sell cancel close watch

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
complete -c qvdesk-cli -n $before -a search -d 'Look up symbols matching a text'
complete -c qvdesk-cli -n $before -a instrument -d 'Show the details of one instrument'
complete -c qvdesk-cli -n $before -a buy -d 'Place a buy order (asks first; --yes, --dry-run)'
complete -c qvdesk-cli -n $before -a sell -d 'Place a sell order (asks first; --yes, --dry-run)'
complete -c qvdesk-cli -n $before -a cancel -d 'Cancel a working order (asks first; --yes, --dry-run)'
complete -c qvdesk-cli -n $before -a close -d 'Close a position (asks first; --yes, --dry-run)'
complete -c qvdesk-cli -n $before -a watch -d 'Print orders, positions, metrics and quotes as they arrive, until Ctrl-C'
complete -c qvdesk-cli -n $before -a doctor -d 'Check the config, the connection to the broker and the login, one line each'
complete -c qvdesk-cli -n $before -a help -d 'Print this message or the help of the given subcommand'

# After it.
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_reports" -l format -x -a 'text json csv' -d 'Report format'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_lookups" -l format -x -a 'text json' -d 'Output format'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from positions orders" -l wide -d 'Every column: ids, account, filled, full prices, time'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_orders" -l limit -x -d 'Limit price (a market order without)'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_orders" -l tif -x -a 'DAY GTC IOC' -d 'Time in force'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_orders" -l instrument-id -x -d 'DXtrade: the instrument id'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_orders" -l position-effect -x -a 'OPENING CLOSING' -d 'DXtrade: position effect'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from close" -l code -x -d 'DXtrade: the position code'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_guarded" -s y -l yes -d 'Send without asking'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_guarded" -l dry-run -d 'Show what would be sent and send nothing'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from watch" -l quotes -x -d 'DXtrade: stream quotes for these symbols'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from watch" -l status -d 'Redraw the status report in place'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from watch" -l no-reconnect -d 'End with status 1 when the connection is lost'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_connecting" -l client-id -x -d 'IBKR: the TWS API client id for this run'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from $qvdesk_subcommands; and not __fish_seen_subcommand_from help" -s h -l help -d 'Print this help message and exit'
complete -c qvdesk-cli -n "__fish_seen_subcommand_from help; and not __fish_seen_subcommand_from $qvdesk_subcommands[1..-2]" -a "$qvdesk_subcommands[1..-2]"
