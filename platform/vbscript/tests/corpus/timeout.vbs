Console.WriteLine "never ends"
On Error Resume Next
Do
Loop
